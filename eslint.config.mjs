// The JavaScript of the page and of its browser tests: ESLint's recommended
// rules, and the page's structural rule: a view imports neither the frame nor
// another view (it may compose panels from its own folder), and it looks for
// elements only inside the root it is bound with, never in the whole document.
import js from "@eslint/js";
import globals from "globals";

const viewRule = (regex) => [
  "error",
  { patterns: [{ regex, message: "a view gets the frame's services through bind(ctx) and imports no other view" }] },
];

const LOOKUPS =
  "/^(querySelector|querySelectorAll|getElementById|getElementsByClassName|getElementsByTagName|getElementsByName)$/";
const outsideRoot = "a view finds its elements inside the root bind(ctx) gives it, not in the whole document";
const rootRule = [
  "error",
  // document.querySelector(…), and document.body.querySelector(…) and the like.
  { selector: `CallExpression[callee.object.name='document'][callee.property.name=${LOOKUPS}]`, message: outsideRoot },
  {
    selector: `CallExpression[callee.object.object.name='document'][callee.property.name=${LOOKUPS}]`,
    message: outsideRoot,
  },
  // The shared lookups over the whole document.
  { selector: "CallExpression[callee.name=/^\\$\\$?$/]", message: outsideRoot },
];

export default [
  js.configs.recommended,
  {
    files: ["frontend/**/*.js"],
    languageOptions: { sourceType: "module", globals: globals.browser },
    // A view's module-level context and state records must not be hidden by a local of the same name.
    rules: { "no-shadow": "error" },
  },
  {
    files: ["tests/e2e/**/*.mjs"],
    // The tests run in Node and hand functions to the page, which run there.
    languageOptions: { sourceType: "module", globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ["eslint.config.mjs"],
    languageOptions: { sourceType: "module", globals: globals.node },
  },
  {
    rules: {
      "no-unused-vars": ["error", { args: "after-used", caughtErrors: "none" }],
    },
  },
  {
    files: ["frontend/views/**/*.js"],
    rules: { "no-restricted-syntax": rootRule },
  },
  {
    files: ["frontend/views/*.js"],
    rules: { "no-restricted-imports": viewRule("^(\\.\\./frame\\.js|\\./[^/]+\\.js)$") },
  },
  {
    files: ["frontend/views/*/*.js"],
    rules: { "no-restricted-imports": viewRule("^(\\.\\./\\.\\./frame\\.js|\\.\\./[^/]+\\.js|\\.\\./[^/.][^/]*/.*)$") },
  },
];
