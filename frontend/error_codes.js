// The error codes of the native side, filled in from the program's code
// table when the page is built. A script names a code as a member of this
// object, and the build refuses a member name the table does not hold.
export const ERROR_CODES = Object.freeze(
  Object.fromEntries(JSON.parse(`@HELMWISE_ERROR_CODES@`).map((code) => [code, code])),
);
