// A minimal page side of the bridge for the desktop tests (the real page uses src/native.ts).
window.T = {
  next: 1, pending: {}, callbacks: {}, texts: {},
  invoke: function (cmd, payload, key) {
    return new Promise(function (resolve, reject) {
      var id = T.next++;
      T.pending[id] = { resolve: resolve, reject: reject };
      var b = window.__VANTREL__;
      b.postMessage(JSON.stringify({ kind: "invoke", id: id, key: key === undefined ? b.invokeKey : key,
                                     cmd: cmd, payload: payload || {} }));
    });
  },
  report: function (name, value) { return T.invoke("report_command", { name: name, value: value }); },
  listen: function (event, fn) {
    var cb = T.next++;
    T.callbacks[cb] = fn;
    return T.invoke("plugin:event|listen", { event: event, handler: cb });
  },
};
if (window.__VANTREL__) {
  window.__VANTREL__.receive = function (m) {
    if (m.kind === "reply") {
      var p = T.pending[m.id];
      if (!p) return;
      delete T.pending[m.id];
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    } else if (m.kind === "callback") {
      var fn = T.callbacks[m.callback];
      if (fn) fn(m.payload);
    } else if (m.kind === "text") {
      var kept = T.texts[m.id] || (T.texts[m.id] = { text: "", pieces: 0 });
      kept.text += m.text;
      kept.pieces += 1;
    }
  };
  document.addEventListener("securitypolicyviolation", function (e) {
    T.report("csp-violation", { directive: e.violatedDirective, blocked: e.blockedURI });
  });
  window.addEventListener("load", function () {
    var label = window.__VANTREL__.windowLabel;
    T.listen("ping", function (p) { T.report("got-ping-" + label, p); }).then(function () {
      T.report("loaded-" + label, { origin: location.origin, hash: location.hash, inline: !!window.inlineRan,
                                    keyLength: window.__VANTREL__.invokeKey.length });
    });
  });
}
