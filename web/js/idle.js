// Work that can wait until the browser has nothing else to do. Safari has no
// requestIdleCallback; there a short timeout stands in for it.
function whenIdle(work, timeout = 500) {
  if (typeof requestIdleCallback === "function") return requestIdleCallback(work, { timeout });
  return setTimeout(work, 1);
}
