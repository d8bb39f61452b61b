// Tokens and estimated cost: the Usage view (#/usage), a session's cost in
// the list and its tokens per model in the session view. Figures come from
// /api/usage; costs are estimates at list prices. The chart is uPlot, whose
// script is in the page as text and runs the first time a chart is drawn,
// so the list never waits for it.
//
//   #/usage?group=day|week|month&by=model|project&show=cost|tokens&from=YYYY-MM-DD&to=YYYY-MM-DD

const USAGE_DEFAULTS = Object.freeze({ group: "day", by: "model", show: "cost", from: "", to: "" });
const USAGE_RANGES = [["7", "Last 7 days"], ["30", "Last 30 days"], ["90", "Last 90 days"], ["365", "Last year"], ["", "All time"]];
// Distinct in both themes, and apart from the accent colour.
const SERIES_COLOURS = ["#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#b07aa1", "#76b7b2", "#edc948", "#9c755f", "#bab0ac"];
const MAX_SERIES = 8;  // past it, the smallest parts are drawn together as "other"

const usage = {
  bySession: null,   // session id → its row of group=session, once asked for
  request: 0,
  chart: null,
};

function usageFromParams(params) {
  const got = {};
  for (const key of Object.keys(USAGE_DEFAULTS)) got[key] = params.get(key) || USAGE_DEFAULTS[key];
  return got;
}

function usageHash(options) {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(options)) {
    if (value && value !== USAGE_DEFAULTS[key]) params.set(key, value);
  }
  const query = params.toString();
  return query ? `#/usage?${query}` : "#/usage";
}

function money(cost) {
  if (cost === null || cost === undefined) return "no price";
  if (cost > 0 && cost < 0.01) return "<$0.01";
  return `$${cost.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
}

function costHtml(row) {
  const text = money(row.cost);
  return row.unpriced ? `${text}<span class="muted" title="Some tokens are of a model without a list price"> +?</span>` : text;
}

// ---- a session's cost, for the list and the session view ----------------------

async function loadSessionCosts() {
  try {
    const reply = await getJson("/api/usage?group=session&by=none");
    usage.bySession = new Map(reply.rows.map((row) => [row.key, row]));
  } catch {
    return;  // the list shows no cost rather than an error of its own
  }
  for (const s of state.all) s.statsHtml = null;
  if (state.view === "list") {
    if (state.filter.sort === "cost") refilter();
    refreshListView();
  }
}

function sessionCost(id) {
  return usage.bySession?.get(id)?.cost ?? null;
}

function sessionCostHtml(s) {
  const row = usage.bySession?.get(s.id);
  if (!row) return "";
  return `<span title="Estimated at list prices: ${row.totalTokens.toLocaleString()} tokens">${costHtml(row)}</span>`;
}

function byCostDescending(a, b) {
  return (sessionCost(b.id) ?? -1) - (sessionCost(a.id) ?? -1);
}

async function showSessionUsage(id) {
  const place = document.getElementById("sess-usage");
  if (!place) return;
  let reply;
  try {
    reply = await getJson(`/api/usage?group=model&session=${encodeURIComponent(id)}`);
  } catch (error) {
    place.innerHTML = `<p class="muted">Could not load the tokens: ${escapeHtml(error.message)}</p>`;
    return;
  }
  if (state.current?.id !== id || !document.getElementById("sess-usage")) return;
  place.innerHTML = reply.rows.length
    ? usageTableHtml(reply, "Model", "Tokens and estimated cost by model") + usageNoteHtml(reply)
    : `<p class="muted">No token usage recorded.</p>`;
}

// ---- the table ---------------------------------------------------------------------

function usageNoteHtml(reply) {
  return `<p class="muted usage-note">Costs are estimates at list prices (${escapeHtml(reply.prices || "")}),`
    + ` not a bill: discounts, plans and taxes are not known here. A model without a list price shows “no price”.</p>`;
}

function usageCellsHtml(row) {
  return [row.inputTokens, row.outputTokens, row.cacheCreationTokens, row.cacheReadTokens, row.totalTokens]
    .map((n) => `<td class="num">${n.toLocaleString()}</td>`).join("") + `<td class="num">${costHtml(row)}</td>`;
}

function usageKeyHtml(reply, key) {
  if (reply.group === "session") {
    const s = state.byId.get(key);
    return `<a href="${escapeHtml(sessionHash(key))}">${escapeHtml(s ? s.title : key)}</a>`;
  }
  if (reply.group === "project") return `<span title="${escapeHtml(key)}">${escapeHtml(key ? projectLabel(key) : "(no folder)")}</span>`;
  return escapeHtml(key || "(none)");
}

function usageTableHtml(reply, keyName, caption) {
  const head = `<tr><th scope="col">${keyName}</th><th scope="col" class="num">Input</th><th scope="col" class="num">Output</th>`
    + `<th scope="col" class="num">Cache write</th><th scope="col" class="num">Cache read</th><th scope="col" class="num">Total tokens</th>`
    + `<th scope="col" class="num">Cost</th></tr>`;
  const rows = reply.rows.map((row) => `<tr><th scope="row">${usageKeyHtml(reply, row.key)}</th>${usageCellsHtml(row)}</tr>`);
  const total = `<tr class="total"><th scope="row">Total</th>${usageCellsHtml(reply.totals)}</tr>`;
  return `<table class="usage-table"><caption class="visually-hidden">${escapeHtml(caption)}</caption>`
    + `<thead>${head}</thead><tbody>${rows.join("")}</tbody><tfoot>${total}</tfoot></table>`;
}

// ---- the view ------------------------------------------------------------------------

function dayText(date) {
  return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, "0")}-${String(date.getDate()).padStart(2, "0")}`;
}

function rangeFrom(days) {
  const date = new Date();
  date.setDate(date.getDate() - (Number(days) - 1));
  return dayText(date);
}

function usageControlsHtml(o) {
  const choice = (name, label, options) => `<label>${label} <select data-usage="${name}">`
    + options.map(([value, text]) => `<option value="${value}"${o[name] === value ? " selected" : ""}>${text}</option>`).join("")
    + `</select></label>`;
  const range = USAGE_RANGES.find(([days]) => (days ? o.from === rangeFrom(days) && !o.to : !o.from && !o.to));
  return `<div class="toolbar usage-controls" role="group" aria-label="What to show">`
    + `<label>Range <select data-usage="range">`
    + USAGE_RANGES.map(([days, text]) => `<option value="${days}"${range && range[0] === days ? " selected" : ""}>${text}</option>`).join("")
    + (range ? "" : `<option value="custom" selected>Chosen dates</option>`)
    + `</select></label>`
    + `<label class="date">From <input type="date" data-usage="from" value="${escapeHtml(o.from)}"></label>`
    + `<label class="date">To <input type="date" data-usage="to" value="${escapeHtml(o.to)}"></label>`
    + choice("group", "By", [["day", "Day"], ["week", "Week"], ["month", "Month"]])
    + choice("by", "Stacked by", [["model", "Model"], ["project", "Project"]])
    + choice("show", "Show", [["cost", "Cost"], ["tokens", "Tokens"]])
    + `</div>`;
}

async function showUsage(options) {
  const view = document.getElementById("view-usage");
  document.title = "Usage — Vellumark";
  const request = ++usage.request;
  if (!view.querySelector(".usage-controls")) {
    view.innerHTML = `<div class="usage-head"><a href="#/" class="back">← Sessions</a><h1>Usage</h1></div>`
      + `<div id="usage-controls"></div><figure class="usage-chart"><div id="usage-chart" role="img"></div>`
      + `<figcaption id="usage-caption" class="muted"></figcaption></figure><div id="usage-table"></div><div id="usage-note"></div>`;
  }
  document.getElementById("usage-controls").innerHTML = usageControlsHtml(options);
  const query = new URLSearchParams({ group: options.group, by: options.by });
  if (options.from) query.set("from", options.from);
  if (options.to) query.set("to", options.to);
  let reply;
  try {
    reply = await getJson(`/api/usage?${query}`, { mark: "vm:usage-reply" });
  } catch (error) {
    if (request === usage.request) document.getElementById("usage-table").innerHTML = `<p class="err">Could not load the usage: ${escapeHtml(error.message)}</p>`;
    return;
  }
  if (request !== usage.request || state.view !== "usage") return;
  await drawUsageChart(reply, options);
  performance.mark("vm:usage-chart");
  performance.measure("vm:usage-drawn", "vm:usage-reply", "vm:usage-chart");
  document.getElementById("usage-table").innerHTML = reply.rows.length
    ? usageTableHtml(reply, { day: "Day", week: "Week of", month: "Month" }[reply.group], "Tokens and estimated cost")
    : `<p class="muted">No token usage in this range.</p>`;
  document.getElementById("usage-note").innerHTML = usageNoteHtml(reply);
}

function onUsageChange(event) {
  const name = event.target.dataset.usage;
  if (!name) return;
  const options = usageFromParams(new URLSearchParams(location.hash.split("?")[1] || ""));
  if (name === "range") {
    if (event.target.value === "custom") return;
    options.from = event.target.value ? rangeFrom(event.target.value) : "";
    options.to = "";
  } else {
    options[name] = event.target.value;
  }
  navigate(usageHash(options), { replace: true });
}

// ---- the chart ---------------------------------------------------------------------

function loadChartLibrary() {
  if (window.uPlot) return;
  const source = document.getElementById("chart-library");
  const script = document.createElement("script");
  script.textContent = source.textContent;
  document.head.append(script);
}

// The parts drawn, largest first; past MAX_SERIES the rest as one.
function chartParts(reply, show) {
  const value = (part) => (show === "cost" ? part.cost || 0 : part.totalTokens);
  const keys = reply.totals.by.map((part) => part.key).sort((a, b) => {
    const x = reply.totals.by.find((p) => p.key === a);
    const y = reply.totals.by.find((p) => p.key === b);
    return value(y) - value(x);
  });
  const named = keys.slice(0, keys.length > MAX_SERIES ? MAX_SERIES - 1 : MAX_SERIES);
  const series = named.map((key) => ({ key, label: key || "(none)", values: [] }));
  const other = keys.length > named.length ? { key: null, label: "other", values: [] } : null;
  if (other) series.push(other);
  for (const row of reply.rows) {
    for (const s of series) s.values.push(0);
    for (const part of row.by) {
      const s = series.find((x) => x.key === part.key) || other;
      s.values[s.values.length - 1] += value(part);
    }
  }
  return series;
}

function periodStart(key) {
  const [y, m, d] = key.split("-").map(Number);
  return new Date(y, m - 1, d || 1).getTime() / 1000;
}

// Resolves once the chart is drawn: uPlot draws in a microtask after its
// constructor returns, so the time to the chart is measured to its "ready".
async function drawUsageChart(reply, options) {
  const place = document.getElementById("usage-chart");
  if (usage.chart) {
    usage.chart.destroy();
    usage.chart = null;
  }
  place.innerHTML = "";
  const caption = document.getElementById("usage-caption");
  if (!reply.rows.length) {
    place.setAttribute("aria-label", "No usage to chart");
    caption.textContent = "";
    return;
  }
  loadChartLibrary();
  const parts = chartParts(reply, options.show);
  const xs = reply.rows.map((row) => periodStart(row.key));
  // Stacked: each series is drawn as the sum of itself and those under it,
  // the fullest first, so the later (lower) ones paint over it.
  const stacked = [];
  let running = xs.map(() => 0);
  for (const p of parts.slice().reverse()) {
    running = running.map((sum, i) => sum + p.values[i]);
    stacked.unshift({ ...p, sums: running });
  }
  const style = getComputedStyle(document.documentElement);
  const fg = style.getPropertyValue("--fg").trim() || "#1c1f24";
  const grid = style.getPropertyValue("--border").trim() || "#d9dde3";
  const cost = options.show === "cost";
  const bars = window.uPlot.paths.bars({ size: [0.8, 64] });
  const axis = { stroke: fg, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid } };
  const series = [{ label: { day: "Day", week: "Week of", month: "Month" }[reply.group] }];
  stacked.forEach((p, i) => {
    const colour = SERIES_COLOURS[parts.indexOf(parts.find((x) => x.key === p.key && x.label === p.label)) % SERIES_COLOURS.length];
    series.push({
      label: p.label, stroke: colour, fill: colour, width: 0, paths: bars, points: { show: false },
      value: (u, v, s, idx) => (idx == null ? "—" : cost ? money(stacked[i].values[idx]) : stacked[i].values[idx].toLocaleString()),
    });
  });
  const width = Math.max(320, place.clientWidth || document.getElementById("view-usage").clientWidth - 32);
  await new Promise((drawn) => {
    usage.chart = new window.uPlot({
      width,
      height: 280,
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.05 : 1] } },
      axes: [axis, { ...axis, size: 70, values: (u, ticks) => ticks.map((v) => (cost ? money(v) : compactNumber(v))) }],
      series,
      legend: { live: true },
      cursor: { points: { show: false } },
      hooks: { ready: [() => drawn()] },
    }, [xs, ...stacked.map((p) => p.sums)], place);
  });
  const total = cost ? money(reply.totals.cost) : `${reply.totals.totalTokens.toLocaleString()} tokens`;
  const label = `${cost ? "Estimated cost" : "Tokens"} by ${reply.group}, stacked by ${reply.by}: ${total} in ${reply.rows.length} `
    + `${reply.group}${reply.rows.length === 1 ? "" : "s"}, from ${reply.rows[0].key} to ${reply.rows[reply.rows.length - 1].key}`;
  place.setAttribute("aria-label", label);
  caption.textContent = label + ". The table below gives every figure.";
}

function bindUsage() {
  document.getElementById("view-usage").addEventListener("change", onUsageChange);
}
