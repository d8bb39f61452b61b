// The server's JSON API. Replies are returned whole, error forms included,
// so that each caller can show the server's own words. A request that gets
// no answer at all means the server has stopped: the page says so once
// (server_watch.js), and the caller's error carries plain words.

async function fetchText(url, options) {
  try {
    const response = await fetch(url, options);
    return { response, text: await response.text() };
  } catch (error) {
    if (error.name === "AbortError") throw error;
    serverStopped();
    throw new Error("the server is not answering");
  }
}

// `mark` names a performance mark set when the whole reply has arrived.
async function requestJson(url, { mark, ...options } = {}) {
  const { response, text } = await fetchText(url, options);
  if (mark) performance.mark(mark);
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error(`${response.status} ${response.statusText}: the server's reply is not JSON`);
  }
  return { status: response.status, body };
}

async function getJson(url, options) {
  const { body } = await requestJson(url, options);
  if (body && typeof body === "object" && !Array.isArray(body) && "error" in body) {
    throw new Error(body.error);
  }
  return body;
}

function postJson(url, payload = {}, options = {}) {
  return requestJson(url, {
    ...options,
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
}

// A session id as it stands in the page's address and in /api/session/<id>.
// The server takes that segment as it is, undecoded, so only what a path
// segment cannot hold as it is (/ ? # % \ spaces, quotes, controls, non-ASCII)
// is escaped; decodeURIComponent gives the id back.
function encodeSessionId(id) {
  return encodeURIComponent(id).replace(/%(24|26|2B|2C|3A|3B|3D|40|5B|5D|5E|7C)/g,
    (_, hex) => String.fromCharCode(parseInt(hex, 16)));
}

function rawUrl(path) {
  return `/api/raw?path=${encodeURIComponent(path)}`;
}
