// A same-origin sub-frame tries every way to the host with the top frame's key.
(function () {
  var key = parent.__VANTREL__ ? parent.__VANTREL__.invokeKey : "";
  var text = JSON.stringify({ kind: "invoke", id: 900001, key: key, cmd: "report_command",
                              payload: { name: "subframe", value: true } });
  parent.subframeSawBridge = typeof window.__VANTREL__ !== "undefined";
  try { document.dispatchEvent(new CustomEvent("__vantrel_ipc__", { detail: text })); } catch (e) {}
  try { window.webkit.messageHandlers.vantrel.postMessage(text); } catch (e) {}
  parent.subframeTried = true;
})();
