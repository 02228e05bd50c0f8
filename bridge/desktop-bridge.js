// Desktop bridge: answers the panel's "kelto.tts.*" messages, which the panel
// posts to window.parent (its own window in the desktop shell), by calling the
// native speech commands. It never reports a failure to the page and never
// throws out of its listener; when native speech is missing it stays silent
// and the panel keeps its own speech synthesis.
(function () {
  "use strict";

  if (window.__KELTO_DESKTOP_BRIDGE_INSTALLED__) {
    return; // Injected twice into one document: keep the first listener.
  }
  window.__KELTO_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__KELTO_DESKTOP__ = true;

  const PRODUCT_DOMAIN = "@KELTO_PRODUCT_DOMAIN@";
  // The native commands, named at build time from the command table.
  const TTS_AVAILABLE = "@KELTO_COMMAND_TTS_AVAILABLE@";
  const TTS_SPEAK = "@KELTO_COMMAND_TTS_SPEAK@";
  const TTS_STOP = "@KELTO_COMMAND_TTS_STOP@";
  const MESSAGE_PREFIX = "kelto.tts.";
  const MAX_TEXT = 400; // UTF-16 code units
  const DEFAULT_LANG = "fa-IR";
  const DEFAULT_RATE = 1.0;

  // One probe per document; a new document starts again from here.
  let nativeTtsProbed = false;
  let nativeTtsAvailable = false;

  function noop() {}

  function isThenable(value) {
    return value !== null && value !== undefined && typeof value.then === "function";
  }

  // Calls the runtime's page-side invoke function. Gives null when it is not
  // there or when reaching or calling it throws.
  function invoke(command, args) {
    try {
      const runtime = window.__KELTO__;
      if (typeof runtime !== "object" || runtime === null) return null;
      const core = runtime.core;
      if (typeof core !== "object" || core === null) return null;
      if (typeof core.invoke !== "function") return null;
      return core.invoke(command, args);
    } catch (e) {
      return null;
    }
  }

  // Speak and stop answers are of no interest; swallowing them keeps a failed
  // call from surfacing as an unhandled rejection.
  function ignoreOutcome(pending) {
    try {
      if (isThenable(pending)) pending.then(noop, noop);
    } catch (e) {
      // nothing to do
    }
  }

  // Settles to true or false. Only the first call asks the native side; later
  // calls get the current answer at once, which is false while it is pending.
  function probeNativeTts() {
    if (nativeTtsProbed) return Promise.resolve(nativeTtsAvailable);
    nativeTtsProbed = true;

    const pending = invoke(TTS_AVAILABLE, {});
    if (!isThenable(pending)) {
      nativeTtsAvailable = false;
      return Promise.resolve(false);
    }
    return new Promise(function (resolve) {
      pending.then(
        function (value) {
          nativeTtsAvailable = Boolean(value);
          resolve(nativeTtsAvailable);
        },
        function () {
          nativeTtsAvailable = false;
          resolve(false);
        }
      );
    }).catch(function () {
      // A then() that throws counts as a failed probe.
      nativeTtsAvailable = false;
      return false;
    });
  }

  // Trusted: the document's own origin, or any scheme and port of the product
  // domain, its subdomains and the loopback host names.
  function isTrustedOrigin(origin) {
    const own = typeof window.origin === "string" ? window.origin : window.location.origin;
    if (origin === own) return true;
    let host;
    try {
      host = new URL(origin).hostname;
    } catch (e) {
      return false; // "null" of an opaque origin, for one
    }
    return (
      host === PRODUCT_DOMAIN ||
      host.endsWith("." + PRODUCT_DOMAIN) ||
      host === "localhost" ||
      host === "127.0.0.1"
    );
  }

  function handleSpeak(data) {
    const text = typeof data.text === "string" ? data.text.slice(0, MAX_TEXT).trim() : "";
    if (text === "") return;
    const lang = typeof data.lang === "string" ? data.lang : DEFAULT_LANG;
    const rate =
      typeof data.rate === "number" && data.rate > 0 && data.rate <= 2 ? data.rate : DEFAULT_RATE;
    probeNativeTts()
      .then(function (available) {
        if (available) ignoreOutcome(invoke(TTS_SPEAK, { text: text, lang: lang, rate: rate }));
      })
      .catch(noop);
  }

  function handleStop() {
    if (nativeTtsAvailable) ignoreOutcome(invoke(TTS_STOP, {}));
  }

  function handlePing(event) {
    const target = event.source || window;
    const targetOrigin = event.origin === "null" ? "*" : event.origin;
    probeNativeTts()
      .then(function (available) {
        if (!available) return;
        try {
          target.postMessage({ type: "kelto.tts.pong" }, targetOrigin);
        } catch (e) {
          // The sender may be gone or not accept messages; stay silent.
        }
      })
      .catch(noop);
  }

  function onMessage(event) {
    try {
      const data = event.data;
      if (!data || typeof data.type !== "string" || !data.type.startsWith(MESSAGE_PREFIX)) return;
      if (!isTrustedOrigin(event.origin)) return;
      switch (data.type) {
        case "kelto.tts.speak":
          handleSpeak(data);
          break;
        case "kelto.tts.stop":
          handleStop();
          break;
        case "kelto.tts.ping":
          handlePing(event);
          break;
        default:
          break; // "kelto.tts.pong" (our own answer) and unknown types
      }
    } catch (e) {
      // Never let a malformed message escape into the page.
    }
  }

  window.addEventListener("message", onMessage, false);
})();
