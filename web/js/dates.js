// Dates as the list shows them: a short absolute date on each row, and the
// headings that group the list (Today, Yesterday, This week, Last week,
// Earlier this month, then one per month).

const ROW_TIME = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const ROW_DAY = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" });
const ROW_DATE = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", year: "numeric" });
const MONTH_HEADING = new Intl.DateTimeFormat(undefined, { month: "long", year: "numeric" });
const RECENT_HEADINGS = ["Today", "Yesterday", "This week", "Last week", "Earlier this month"];
const NO_DATE = -1;

function startOfDay(ms) {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// The starts of the recent groups, newest first; a week starts on Monday.
function dateBounds(now = Date.now()) {
  const today = startOfDay(now);
  const day = new Date(today);
  const yesterday = new Date(today).setDate(day.getDate() - 1);
  const week = new Date(today).setDate(day.getDate() - ((day.getDay() + 6) % 7));
  const lastWeek = new Date(week).setDate(new Date(week).getDate() - 7);
  const month = new Date(day.getFullYear(), day.getMonth(), 1).getTime();
  return { starts: [today, yesterday, week, lastWeek, month], now };
}

// The group of a time: a number, 0–4 the recent groups, then one per older
// month (larger is older), NO_DATE without a time; and `since`, the start of
// the group, so that a list going back in time needs to ask again only when
// it passes that start.
function dateGroup(ms, bounds) {
  if (!Number.isFinite(ms)) return { group: NO_DATE, since: -Infinity };
  const { starts } = bounds;
  // The weeks and the month overlap; the first group that holds the time
  // wins, so the groups stay in order down the list.
  for (let i = 0; i < starts.length; i++) {
    if (ms >= starts[i]) return { group: i, since: starts[i] };
  }
  const d = new Date(ms);
  const now = new Date(bounds.now);
  return {
    group: RECENT_HEADINGS.length + (now.getFullYear() - d.getFullYear()) * 12 + now.getMonth() - d.getMonth(),
    since: new Date(d.getFullYear(), d.getMonth(), 1).getTime(),
  };
}

function dateHeading(group, sample) {
  if (group === NO_DATE) return "No date";
  if (group < RECENT_HEADINGS.length) return RECENT_HEADINGS[group];
  return MONTH_HEADING.format(sample);
}

// "14:05" today, "3 Dec, 14:05" this year, "3 Dec 2024" before.
function rowDate(ms, now = Date.now()) {
  if (!Number.isFinite(ms)) return "—";
  if (ms >= startOfDay(now)) return ROW_TIME.format(ms);
  if (new Date(ms).getFullYear() === new Date(now).getFullYear()) return `${ROW_DAY.format(ms)}, ${ROW_TIME.format(ms)}`;
  return ROW_DATE.format(ms);
}
