// The admin page's own behaviour: the workspace selector, the tree highlight, the task
// decision dialog, the live console's filter and bound, pane reloads on "refresh" messages,
// the invitation form's tailnet block and the copy buttons. Served as a file of its own: the
// page's content security policy runs no inline script.
(function () {
  "use strict";

  var maxRows = 1000;
  var refreshGap = 2000;
  var trimNote = "Older events are not kept here: use the filters or reload to see them.";

  function $(selector, root) {
    return (root || document).querySelector(selector);
  }
  function all(selector, root) {
    return Array.prototype.slice.call((root || document).querySelectorAll(selector));
  }

  // ---- tree highlight ----
  function highlight() {
    var shown = $("#doc [data-tree]");
    var key = shown ? shown.getAttribute("data-tree") : null;
    all(".tree-entry").forEach(function (a) {
      a.classList.toggle("active", key !== null && a.getAttribute("data-tree-key") === key);
    });
  }

  // ---- live console ----
  function filterValues() {
    var form = $("#console-filter");
    if (!form) return { kind: "", agent: "", q: "" };
    return {
      kind: form.elements.kind.value,
      agent: form.elements.agent.value.trim(),
      q: form.elements.q.value.trim(),
    };
  }

  // Live rows that the current filter would not show, or that are there already, go again.
  function filterLive() {
    var f = filterValues();
    var seen = {};
    all("#console-history .event").forEach(function (row) {
      seen[row.getAttribute("data-id")] = true;
    });
    all("#console-live .event").forEach(function (row) {
      var id = row.getAttribute("data-id");
      var drop =
        f.q !== "" ||
        seen[id] ||
        (f.kind !== "" && row.getAttribute("data-kind") !== f.kind) ||
        (f.agent !== "" && row.getAttribute("data-agent") !== f.agent);
      if (drop) row.remove();
      else seen[id] = true;
    });
    trimConsole();
  }

  var noted = false;
  function trimConsole() {
    var rows = all("#console .event");
    if (rows.length <= maxRows) return;
    rows.slice(maxRows).forEach(function (row) {
      row.remove();
    });
    var more = $("#console .event-more");
    if (more) more.remove();
    if (!noted) {
      noted = true;
      var note = document.createElement("p");
      note.className = "console-note small text-body-secondary";
      note.textContent = trimNote;
      $("#console").appendChild(note);
    }
  }

  // ---- pane reloads: each pane at most once every 2 seconds, the last request kept ----
  var lastRun = {};
  var pending = {};
  function paneKey(el) {
    return el.id || el.className;
  }
  function reloadPanes() {
    all(".pane-refresh").forEach(function (el) {
      var key = paneKey(el);
      if (pending[key]) return;
      var wait = Math.max(0, (lastRun[key] || 0) + refreshGap - Date.now());
      pending[key] = setTimeout(function () {
        pending[key] = null;
        lastRun[key] = Date.now();
        var now = all(".pane-refresh").filter(function (e) {
          return paneKey(e) === key;
        });
        now.forEach(function (e) {
          htmx.trigger(e, "pane-refresh");
        });
      }, wait);
    });
  }

  // ---- task details stay open across reloads ----
  var openDetails = null;

  document.addEventListener("htmx:beforeSwap", function (evt) {
    var target = evt.detail.target;
    if (target && (target.id === "task-lists" || target.querySelector("#task-lists"))) {
      openDetails = all("details.task-detail[open]").map(function (d) {
        return d.getAttribute("data-key");
      });
    }
  });

  document.addEventListener("htmx:afterSettle", function (evt) {
    var target = evt.detail.target;
    if (!target) return;
    if (target.id === "console-history") filterLive();
    if (openDetails) {
      all("details.task-detail").forEach(function (d) {
        if (openDetails.indexOf(d.getAttribute("data-key")) >= 0) d.open = true;
      });
      openDetails = null;
    }
    highlight();
  });

  document.addEventListener("htmx:sseMessage", function (evt) {
    var el = evt.target;
    if (el.id === "console-live") filterLive();
    if (el.id === "refresh-signal") reloadPanes();
  });

  document.addEventListener("click", function (evt) {
    var t = evt.target;
    if (!(t instanceof Element)) return;
    var open = t.closest(".decide-open");
    if (open) {
      var dialog = $("#decide-dialog");
      if (!dialog) return;
      var form = $("form", dialog);
      form.elements.owner.value = open.getAttribute("data-owner");
      form.elements.title.value = open.getAttribute("data-title");
      form.elements.comment.value = "";
      $(".decide-heading", dialog).textContent =
        open.getAttribute("data-owner") + ": " + open.getAttribute("data-title");
      dialog.showModal();
      return;
    }
    if (t.closest(".decide-close")) {
      var d = t.closest("dialog");
      if (d) d.close();
      return;
    }
    var copy = t.closest(".copy");
    if (copy) {
      var field = document.getElementById(copy.getAttribute("data-copy"));
      if (!field) return;
      var done = function () {
        copy.textContent = "Copied";
      };
      if (navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText(field.value).then(done, function () {
          field.select();
        });
      } else {
        field.select();
      }
      return;
    }
    if (t.id === "console-clear") {
      var f = $("#console-filter");
      f.reset();
      htmx.trigger(f, "submit");
    }
  });

  document.addEventListener("change", function (evt) {
    if (evt.target.id === "ws-select") evt.target.form.submit();
  });

  document.addEventListener("input", function (evt) {
    var t = evt.target;
    if (t.id === "invite-server") {
      var block = $("#invite-tailnet");
      if (block) block.hidden = !t.value.trim().toLowerCase().startsWith("tailnet://");
    }
    if (t.id === "invite-authkey") {
      var paste = $("#keysource-paste");
      if (paste) paste.checked = true;
    }
  });
})();
