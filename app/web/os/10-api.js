// Server access: every call of the JSON API goes through request (or api, its
// short form that gives only the body).

const OFFLINE_TEXT = "Server nicht erreichbar";

// The session's CSRF token as GET /api/me names it; until then the cookie's.
// A cookie of that name that another site of the same domain set would
// otherwise be sent in its place.
let csrfToken = "";

// Gives { status, data, headers } of a 2xx answer (data null for 204 or a body
// that is not JSON). Rejects with an Error whose message is German: the
// server's "error" text, the status, or "Server nicht erreichbar" when no
// answer came; the error carries status (0 without an answer) and data.
async function request(path, options = {}) {
  const headers = Object.assign({}, options.headers);
  if (APPS_KEY) headers["X-TrelliOS-Key"] = APPS_KEY;
  if (options.method && options.method !== "GET") {
    headers["Content-Type"] = "application/json";
    const csrf = csrfToken || cookie("trellios_csrf");
    if (csrf) headers["X-CSRF-Token"] = csrf;
  }
  let res;
  try {
    res = await fetch(path, Object.assign({}, options, { headers, credentials: "same-origin", cache: "no-store" }));
  } catch {
    const err = new Error(OFFLINE_TEXT);
    err.status = 0;
    err.data = null;
    throw err;
  }
  let data = null;
  if (res.status !== 204) {
    try {
      data = JSON.parse(await res.text());
    } catch {
      data = null;
    }
  }
  if (res.status < 200 || res.status > 299) {
    const text = data && typeof data === "object" && typeof data.error === "string" && data.error;
    const err = new Error(text || `${res.status} ${res.statusText}`);
    err.status = res.status;
    err.data = data;
    err.headers = res.headers;
    throw err;
  }
  return { status: res.status, data, headers: res.headers };
}

async function api(path, options = {}) {
  return (await request(path, options)).data;
}
