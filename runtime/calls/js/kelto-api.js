// The page-side API of the runtime, installed once into every new window by
// the web process extension before any page script runs there. (A window the
// engine keeps for the next document is never installed into again: page
// script has had its globals by then.) The extension evaluates this file to
// a function and calls it with the window's native `send`; the function
// installs window.__KELTO__ and returns the window's event dispatcher, which
// the extension keeps for delivering events. Who is calling is no business
// of this file: the extension finds that out where page script cannot reach.
(function install(send) {
  'use strict';

  // Taken now, before page scripts can replace them.
  const StringCtor = String;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseCtor = Promise;
  const isView = ArrayBuffer.isView;
  const Uint8ArrayCtor = Uint8Array;
  const ArrayBufferCtor = ArrayBuffer;
  const MapCtor = Map;
  const freeze = Object.freeze;
  const keysOf = Object.keys;
  const createObject = Object.create;
  const getPrototypeOf = Object.getPrototypeOf;
  const objectPrototype = Object.prototype;
  const toWellFormed = String.prototype.toWellFormed;
  const defineProperty = Object.defineProperty;
  const consoleError = console.error.bind(console);

  // Lone surrogates become U+FFFD, as JSON.stringify's output does on the
  // native side; everything else, U+0000 included, travels as written.
  function wellFormed(text) {
    return typeof toWellFormed === 'function' ? toWellFormed.call(text) : text;
  }

  function decodeAnswer(text) {
    try {
      return parse(text);
    } catch (e) {
      return text;
    }
  }

  function toBytes(args) {
    if (args instanceof ArrayBufferCtor) return new Uint8ArrayCtor(args);
    if (isView(args)) return new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  // String members at least this long travel beside the JSON text instead of
  // inside it: writing and reading them as JSON costs far more than the
  // channel itself (an installer chunk is a megabyte of Base64).
  const LARGE_STRING = 65536;

  // For a plain object: its members with the large strings taken out, and
  // those strings as [name, value, name, value, ...]. JSON.stringify would
  // write exactly these members, so the native side can put them back.
  function splitLargeStrings(args) {
    if (args === null || typeof args !== 'object' || getPrototypeOf(args) !== objectPrototype ||
        typeof args.toJSON === 'function') {
      return null;
    }
    const rest = createObject(null);
    const large = [];
    const names = keysOf(args);
    for (let i = 0; i < names.length; i++) {
      const value = args[names[i]];
      if (typeof value === 'string' && value.length >= LARGE_STRING) {
        large.push(wellFormed(names[i]), wellFormed(value));
      } else {
        rest[names[i]] = value;
      }
    }
    return large.length === 0 ? null : { rest: rest, large: large };
  }

  function invoke(command, args) {
    if (args === undefined) args = {};
    return new PromiseCtor(function (resolve, reject) {
      // `false` rather than null for an absent part: the engine makes a
      // native call with a null argument far slower.
      const bytes = toBytes(args);
      let json = 'null';
      let large = false;
      if (bytes === null) {
        const split = splitLargeStrings(args);
        if (split !== null) large = split.large;
        const text = stringify(split === null ? args : split.rest);
        if (typeof text === 'string') json = text;
      }
      send(wellFormed(StringCtor(command)), json, bytes === null ? false : bytes, large, function (succeeded, answer) {
        (succeeded ? resolve : reject)(decodeAnswer(answer));
      });
    });
  }

  // id -> { event, handler }
  const listeners = new MapCtor();

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return PromiseCtor.reject('event handler must be a function');
    }
    return invoke('@KELTO_BUILTIN_EVENT_LISTEN@', { event: event }).then(function (id) {
      listeners.set(id, { event: event, handler: handler });
      return function unlisten() {
        listeners.delete(id);
        return invoke('@KELTO_BUILTIN_EVENT_UNLISTEN@', { event: event, id: id }).then(function () {});
      };
    });
  }

  function emit(event, payload) {
    return invoke('@KELTO_BUILTIN_EVENT_EMIT@', { event: event, payload: payload === undefined ? null : payload })
        .then(function () {});
  }

  function dispatch(event, payloadText) {
    let payload;
    try {
      payload = parse(payloadText);
    } catch (e) {
      return;
    }
    listeners.forEach(function (entry) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        // One failing handler must not keep the event from the others.
        consoleError(e);
      }
    });
  }

  const api = freeze({
    core: freeze({ invoke: invoke }),
    event: freeze({ listen: listen, emit: emit }),
    app: freeze({
      getName: function () { return invoke('@KELTO_BUILTIN_APP_NAME@'); },
      getVersion: function () { return invoke('@KELTO_BUILTIN_APP_VERSION@'); },
      getIdentifier: function () { return invoke('@KELTO_BUILTIN_APP_IDENTIFIER@'); },
      getRuntimeVersion: function () { return invoke('@KELTO_BUILTIN_APP_RUNTIME_VERSION@'); },
    }),
  });
  defineProperty(window, '__KELTO__', { value: api, writable: false, configurable: false, enumerable: false });

  return dispatch;
})
