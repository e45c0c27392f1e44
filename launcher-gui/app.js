// The launcher's panel: lists this machine's services ("services"), opens
// their folders ("open") and addresses ("url"), and asks the launcher to
// refresh, hide or move its window. Talks to the launcher through
// window.launcher, which the launcher injects into the page with its
// settings (window.launcher.config).
(function () {
  "use strict";

  const texts = {
    en: {
      heading: "This machine's services", refresh: "Refresh", hide: "Hide",
      emptyTitle: "No services yet",
      emptyText: "Create a file or sync service in the cloud and it will appear here.",
      openCloud: "Open the cloud", open: "Open folder", url: "Open in browser",
      file: "Files", sync: "Sync", running: "Running", stopped: "Stopped", expired: "Expired",
      expires: "Expires", loading: "Loading…", unavailable: "The background service does not answer.",
    },
    zh: {
      heading: "本机服务", refresh: "刷新", hide: "隐藏",
      emptyTitle: "还没有服务",
      emptyText: "在云端创建文件服务或同步服务后，它会显示在这里。",
      openCloud: "打开云端", open: "打开文件夹", url: "在浏览器中打开",
      file: "文件", sync: "同步", running: "运行中", stopped: "已停止", expired: "已过期",
      expires: "到期", loading: "加载中…", unavailable: "后台服务没有响应。",
    },
  };
  const lang = (navigator.language || "en").toLowerCase().startsWith("zh") ? "zh" : "en";
  const t = (key) => texts[lang][key] || texts.en[key];
  document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
  for (const el of document.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
  for (const el of document.querySelectorAll("[data-i18n-title]")) el.title = t(el.dataset.i18nTitle);

  const bridge = window.launcher || {
    // Opened in a plain browser: nothing to talk to.
    send: () => Promise.resolve(undefined),
    onMessage: () => {},
  };
  const $ = (id) => document.getElementById(id);
  const SYNC_TYPES = new Set([5, 10]);

  function el(tag, props, children) {
    const node = document.createElement(tag);
    Object.assign(node, props || {});
    for (const c of children || []) node.append(c);
    return node;
  }

  function state(service) {
    const now = Date.now() / 1000;
    if (service.expired_at && service.expired_at < now) return "expired";
    return service.started ? "running" : "stopped";
  }

  function render(services) {
    const list = $("list");
    list.replaceChildren();
    $("status").hidden = true;
    $("empty").hidden = services.length !== 0;
    list.hidden = services.length === 0;
    for (const s of services) {
      const st = state(s);
      const type = SYNC_TYPES.has(s.service_type_id) ? "sync" : "file";
      const meta = el("div", { className: "meta" });
      if (s.expired_at) {
        const date = new Date(s.expired_at * 1000).toLocaleDateString(lang === "zh" ? "zh-CN" : "en");
        meta.append(`${t("expires")} ${date}`);
      }
      const actions = el("div", { className: "actions" }, [
        el("button", { textContent: t("open"), onclick: () => bridge.send("open", { subdomain: String(s.subdomain || "") }) }),
      ]);
      if (s.public_addr) {
        const href = /^https?:\/\//.test(s.public_addr) ? s.public_addr : `https://${s.public_addr}`;
        meta.append(el("a", { className: "addr", textContent: s.public_addr, href: "#",
          onclick: (e) => { e.preventDefault(); bridge.send("url", href); } }));
        actions.append(el("button", { textContent: t("url"), onclick: () => bridge.send("url", href) }));
      }
      list.append(el("li", { className: "item" }, [
        el("div", { className: "row" }, [
          el("span", { className: "name", textContent: s.name || s.subdomain || `#${s.id}` }),
          el("span", { className: "badge", textContent: t(type) }),
          el("span", { className: `state ${st}`, textContent: t(st) }),
        ]),
        meta, actions,
      ]));
    }
  }

  function showStatus(key) {
    $("list").hidden = true;
    $("empty").hidden = true;
    $("status").hidden = false;
    $("status").textContent = t(key);
  }

  async function load() {
    const answer = await bridge.send("services");
    if (answer === undefined) return showStatus("unavailable");
    let services;
    try { services = JSON.parse(answer); } catch (e) { return showStatus("unavailable"); }
    render(Array.isArray(services) ? services : []);
  }

  $("refresh").onclick = async () => {
    $("refresh").classList.add("spin");
    try {
      await bridge.send("refresh"); // the launcher answers with a "refresh" message
      await load();
    } finally {
      $("refresh").classList.remove("spin");
    }
  };
  $("hide").onclick = () => bridge.send("hide");
  // The cloud's web site comes from the deployment's settings; without one
  // there is nothing to offer.
  const cloudUrl = (bridge.config || {}).cloudUrl;
  $("cloud").hidden = !cloudUrl;
  $("cloud").onclick = () => bridge.send("url", cloudUrl);
  $("bar").addEventListener("mousedown", (e) => {
    if (e.button === 0 && !e.target.closest("button")) bridge.send("drag");
  });
  bridge.onMessage((message) => { if (message === "refresh") load(); });

  showStatus("loading");
  bridge.send("ready");
})();
