// The activity calendar: sessions or output tokens per day over the past
// year, one square per day, one column per week. Clicking a day filters the
// list to it; clicking it again lifts the filter. The keyboard reaches one
// day at a time (the arrows move by day and week, Enter picks); the newest
// weeks are in sight however narrow the window; folded or open is kept.

const CELL = 11;
const GAP = 2;
const TOP = 14;
const CALENDAR_H = TOP + 7 * (CELL + GAP);
const WEEKDAYS_W = 26;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const FOLD_KEY = "vellumark.activity";
let activityMetric = "sessions";
let activityKey = "";
let activityFocusDay = "";

function dailyActivity() {
  const days = new Map();
  for (const s of state.all) {
    const day = dayOf(s);
    if (!day || (s.sidechain && !state.filter.side)) continue;
    const entry = days.get(day) || { sessions: 0, tokens: 0 };
    entry.sessions += 1;
    entry.tokens += s.outputTokens || 0;
    days.set(day, entry);
  }
  return days;
}

// Levels 1–4 on a square-root scale, so that a few busy days do not wash
// out the rest.
function activityLevel(value, max) {
  if (!value || !max) return 0;
  return Math.min(4, 1 + Math.floor(Math.sqrt(value / max) * 3.999));
}

function calendarStart(today) {
  const start = new Date(today);
  start.setDate(start.getDate() - 364 - start.getDay());
  return start;
}

function activitySvg(days, today) {
  const start = calendarStart(today);
  const values = [...days.values()].map((d) => d[activityMetric]);
  const max = Math.max(0, ...values);
  const picked = state.filter.from && state.filter.from === state.filter.to ? state.filter.from : "";
  const reachable = activityFocusDay || picked || dayKey(today.getTime());
  let cells = "";
  let labels = "";
  let lastMonth = -1;
  let sessions = 0;
  let tokens = 0;
  for (let d = new Date(start), i = 0; d <= today; d.setDate(d.getDate() + 1), i++) {
    const week = Math.floor(i / 7);
    const key = dayKey(d.getTime());
    const entry = days.get(key) || { sessions: 0, tokens: 0 };
    sessions += entry.sessions;
    tokens += entry.tokens;
    const x = week * (CELL + GAP);
    const y = TOP + d.getDay() * (CELL + GAP);
    if (d.getDate() <= 7 && d.getDay() === 0 && d.getMonth() !== lastMonth) {
      lastMonth = d.getMonth();
      labels += `<text class="cal-label" x="${x}" y="${TOP - 4}">${MONTHS[lastMonth]}</text>`;
    }
    const level = activityLevel(entry[activityMetric], max);
    const tip = `${key}: ${plural(entry.sessions, "session")}, ${compactNumber(entry.tokens)} output tokens`;
    cells += `<rect class="day${key === picked ? " picked" : ""}" data-day="${key}" x="${x}" y="${y}"`
      + ` width="${CELL}" height="${CELL}" rx="2" fill="var(--cal-${level})" role="button" aria-label="${tip}"`
      + ` aria-pressed="${key === picked}" tabindex="${key === reachable ? 0 : -1}"><title>${tip}</title></rect>`;
  }
  const weeks = Math.floor((today - start) / 86400000 / 7) + 1;
  const width = weeks * (CELL + GAP);
  const svg = `<svg width="${width}" height="${CALENDAR_H}" viewBox="0 0 ${width} ${CALENDAR_H}" role="group"`
    + ` aria-label="Sessions and output tokens per day over the past year">`
    + `<g aria-hidden="true">${labels}</g>${cells}</svg>`;
  return { svg, sessions, tokens };
}

// The weekdays' names stand beside the calendar, outside what scrolls, so
// that they stay in sight when a narrow window shows only the newest weeks.
function weekdaysSvg() {
  const names = [[1, "Mon"], [3, "Wed"], [5, "Fri"]]
    .map(([row, name]) => `<text class="cal-label" x="0" y="${TOP + row * (CELL + GAP) + CELL - 2}">${name}</text>`).join("");
  return `<svg width="${WEEKDAYS_W}" height="${CALENDAR_H}" aria-hidden="true">${names}</svg>`;
}

function renderActivity() {
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const key = `${state.version}/${state.filter.side}/${state.filter.from}/${state.filter.to}/${activityMetric}/${today.getTime()}`;
  if (key === activityKey) return;
  activityKey = key;
  const { svg, sessions, tokens } = activitySvg(dailyActivity(), today);
  const chart = document.getElementById("activity-chart");
  const hadFocus = chart.contains(document.activeElement);
  chart.innerHTML = svg;
  document.getElementById("activity-days").innerHTML = weekdaysSvg();
  chart.scrollLeft = chart.scrollWidth;
  if (hadFocus) chart.querySelector('[tabindex="0"]')?.focus();
  document.getElementById("activity-total").textContent =
    `— ${plural(sessions, "session")}, ${compactNumber(tokens)} output tokens in the past year`;
}

function onActivityClick(event) {
  const cell = event.target.closest(".day");
  if (!cell) return;
  const day = cell.dataset.day;
  const picked = state.filter.from === day && state.filter.to === day;
  setFilter(picked ? { from: "", to: "" } : { from: day, to: day });
}

const DAY_STEPS = { ArrowUp: -1, ArrowDown: 1, ArrowLeft: -7, ArrowRight: 7 };

function onActivityKey(event) {
  const cell = event.target.closest(".day");
  if (!cell) return;
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    activityFocusDay = cell.dataset.day;
    onActivityClick(event);
    return;
  }
  const days = [...document.querySelectorAll("#activity-chart .day")];
  const at = days.indexOf(cell);
  let next = at;
  if (event.key in DAY_STEPS) next = at + DAY_STEPS[event.key];
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = days.length - 1;
  else return;
  event.preventDefault();
  event.stopPropagation();
  const target = days[Math.max(0, Math.min(days.length - 1, next))];
  cell.setAttribute("tabindex", "-1");
  target.setAttribute("tabindex", "0");
  target.focus();
  activityFocusDay = target.dataset.day;
}

function bindActivity() {
  const details = document.getElementById("activity");
  try {
    const kept = localStorage.getItem(FOLD_KEY);
    if (kept) details.open = kept === "open";
  } catch {
    // Storage refused (private mode): the calendar starts open.
  }
  details.addEventListener("toggle", () => {
    try {
      localStorage.setItem(FOLD_KEY, details.open ? "open" : "folded");
    } catch {
      // Not kept; it still folds.
    }
  });
  document.getElementById("activity-chart").addEventListener("click", onActivityClick);
  document.getElementById("activity-chart").addEventListener("keydown", onActivityKey);
  for (const radio of document.querySelectorAll('input[name="metric"]')) {
    radio.addEventListener("change", (e) => {
      activityMetric = e.target.value;
      renderActivity();
    });
  }
}
