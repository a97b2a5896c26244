// The one client of the daemon's API. Every call carries the session cookie,
// the JSON content type and the selected project; a non-2xx reply fails with
// the daemon's own error text (its HTTP status text when it has none), a
// call that gets no reply at all fails with the console's own "could not be
// reached" text, and a 401 signs the console out at once.
import * as ElementPlus from 'element-plus';

function createApiClient(ctx) {
  return async function api(path, options = {}) {
    const headers = {'Content-Type': 'application/json', ...(options.headers || {})};
    if (ctx.selectedProjectUid) headers['X-Tarsen-Project-Uid'] = ctx.selectedProjectUid;
    /** @type {RequestInit & {body?: unknown}} */
    const init = {...options, headers, credentials: 'include'};
    if (init.body !== undefined && typeof init.body !== 'string') init.body = JSON.stringify(init.body);
    let res;
    try {
      res = await fetch(path, init);
    } catch (cause) {
      // No reply at all (daemon down, connection refused or cut): the
      // browser's own words ("Failed to fetch") tell an operator nothing.
      /** @type {ApiError} */
      const err = new Error(ctx.t.daemonUnreachable);
      err.unreachable = true;
      err.cause = cause;
      throw err;
    }
    let data;
    try {
      const text = await res.text();
      data = text ? JSON.parse(text) : {};
    } catch {
      data = {};
    }
    if (data === null || typeof data !== 'object') data = {value: data};
    if (!res.ok) {
      if (res.status === 401) ctx.user = null;
      const message = typeof data.error === 'string' && data.error ? data.error : (res.statusText || String(res.status));
      /** @type {ApiError} */
      const err = new Error(message);
      err.status = res.status;
      throw err;
    }
    return data;
  };
}

// A transient toast.
function notify(message, type = 'success') {
  ElementPlus.ElMessage({message: String(message ?? ''), type, grouping: true});
}

export {createApiClient, notify};
