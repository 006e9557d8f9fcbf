// A scripted fetch for cloud-client tests: each call is recorded and answered by the route the
// test gives (a reply, a network failure, or an answer that never comes until aborted).
import { vi } from 'vitest';

export interface FetchCall {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

export type FakeReply =
  | { status?: number; statusText?: string; json?: unknown; text?: string }
  | 'network-error'
  | 'hang';

export type Route = (call: FetchCall, index: number) => FakeReply | Promise<FakeReply>;

export function jsonReply(json: unknown, status = 200): FakeReply {
  return { status, json };
}

/** Replaces the global fetch; `route` answers every call. */
export function installFakeFetch(route: Route) {
  const calls: FetchCall[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries((init.headers ?? {}) as Record<string, string>)) headers[k] = v;
    let body: unknown = init.body;
    if (typeof body === 'string') {
      try {
        body = JSON.parse(body);
      } catch {
        // kept as text
      }
    }
    const call: FetchCall = { url: String(input), method: init.method ?? 'GET', headers, body };
    calls.push(call);
    const reply = await route(call, calls.length - 1);
    if (reply === 'network-error') throw new TypeError('Load failed');
    if (reply === 'hang') {
      return new Promise<Response>((_, reject) => {
        const abort = () => reject(new DOMException('The operation was aborted.', 'AbortError'));
        if (init.signal?.aborted) abort();
        init.signal?.addEventListener('abort', abort);
      });
    }
    const status = reply.status ?? 200;
    const text = reply.text ?? (reply.json === undefined ? '' : JSON.stringify(reply.json));
    return new Response(status === 204 ? null : text, {
      status,
      statusText: reply.statusText ?? '',
      headers: { 'Content-Type': 'application/json' },
    });
  });
  vi.stubGlobal('fetch', fetchMock);
  return { calls, fetchMock };
}
