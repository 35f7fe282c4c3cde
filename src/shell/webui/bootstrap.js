// The page side of the agent's command bridge, injected before any page script runs:
// window.agentBridge.invoke(command, args, options) returns a promise of the command's result
// and rejects with the command's error value. Elements carrying data-drag-region move the
// window when dragged (the pairing dialog has no title bar).
(() => {
  const pending = new Map();
  let lastId = 0;
  const agent = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.agentBridge;
      bridge.replied.connect((id, ok, json) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        const value = JSON.parse(json);
        if (ok) call.resolve(value);
        else call.reject(value);
      });
      resolve(bridge);
    });
  });

  function invoke(command, args = {}, options) {
    void options;  // accepted for the pages' call shape; nothing to configure here
    return agent.then((bridge) => new Promise((resolve, reject) => {
      const id = ++lastId;
      pending.set(id, { resolve, reject });
      bridge.invoke(id, String(command), JSON.stringify(args ?? {}));
    }));
  }

  Object.defineProperty(window, 'agentBridge', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });

  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    event.preventDefault();
    agent.then((bridge) => bridge.start_drag());
  });
})();
