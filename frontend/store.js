// The page's shared state: the few fields that several views read, each with
// change events. A field only one view uses lives in that view's module.
//
// Every assignment to a field tells its subscribers, even when the value is
// the same: a view redraws on each status read, not only on a changed one.

export function createStore(fields) {
  const record = { ...fields };
  const handlers = new Map();
  const on = (field, handler) => {
    if (!handlers.has(field)) handlers.set(field, []);
    handlers.get(field).push(handler);
  };
  return new Proxy(record, {
    get(target, key) {
      return key === "on" ? on : target[key];
    },
    set(target, key, value) {
      target[key] = value;
      for (const handler of handlers.get(key) ?? []) handler(value);
      return true;
    },
  });
}

// The page's one store, handed to every view in its context.
export const store = createStore({
  // The last system status, normalised (the get-started view reads it).
  status: null,
  // A setup run is in progress.
  running: false,
  // The Codex app is being installed.
  installingApp: false,
  // The id of the running action of the apps-and-data panel.
  lifecycleRunning: "",
  // The setup form holds edits not yet saved.
  formDirty: false,
  // The platform account's last status, and the sign-in panel's message line.
  platformAccount: null,
  platformMessage: null,
  // A sign-in, registration or sign-out is in progress.
  platformBusy: false,
  // The last setup run's result, and the last error object worth a repair plan.
  lastResultPayload: null,
  lastErrorEnvelope: null,
  // The last update status.
  helmwiseUpdate: null,
});
