import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeWebSocket } from '../../testing/fakeWebSocket';
import { defaultSettings, useAppStore } from '../store';
import { installFakeFetch, jsonReply } from '../../testing/fakeFetch';
import { signOut } from '../session';
import { ApiClient, takeLoginExpired } from './client';
import { CloudSocket, UNHANDLED_KEPT, WS_STABLE_MS } from './socket';

let client: ApiClient;
let socket: CloudSocket;

beforeEach(() => {
  vi.useFakeTimers();
  FakeWebSocket.install();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  useAppStore.setState({ settings: { ...defaultSettings, wsUrl: 'ws://localhost:9002/ws' } });
  client = new ApiClient();
  client.signOut = signOut;
  client.setToken('tok', 'ref');
  socket = new CloudSocket(client);
});

afterEach(() => {
  socket.disconnect();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** Drops the current socket and returns the delay until the next one is opened (or null). */
async function delayOfNextAttempt(): Promise<number | null> {
  const before = FakeWebSocket.sockets.length;
  FakeWebSocket.last().drop();
  for (let waited = 0; waited <= 61_000; waited += 1000) {
    if (FakeWebSocket.sockets.length > before) return waited;
    await vi.advanceTimersByTimeAsync(1000);
  }
  return null;
}

describe('WebSocket connection', () => {
  it('opens the configured address with the token, once', () => {
    socket.connect('tok');
    socket.connect('tok');
    expect(FakeWebSocket.sockets.map((s) => s.url)).toEqual(['ws://localhost:9002/ws?token=tok']);
  });

  it('falls back to the default address when none is set', () => {
    useAppStore.getState().updateSettings({ wsUrl: '' });
    socket.connect('tok');
    expect(FakeWebSocket.last().url).toBe('ws://localhost:8002/ws?token=tok');
  });

  it('reconnects after 1, 2, 4, 8, 16, 32, 60, 60, 60, 60 s and then stops', async () => {
    socket.connect('tok');
    const delays: (number | null)[] = [];
    for (let i = 0; i < 11; i += 1) delays.push(await delayOfNextAttempt());
    expect(delays).toEqual([1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000, null]);
  });

  it('a connection that opens and is closed at once does not restart the count', async () => {
    socket.connect('tok');
    const delays: (number | null)[] = [];
    for (let i = 0; i < 11; i += 1) {
      FakeWebSocket.last().open();
      delays.push(await delayOfNextAttempt());
    }
    expect(delays.at(-1)).toBeNull();
    expect(delays.slice(0, 4)).toEqual([1000, 2000, 4000, 8000]);
  });

  it('a connection that stayed up starts the count again', async () => {
    socket.connect('tok');
    expect(await delayOfNextAttempt()).toBe(1000);
    expect(await delayOfNextAttempt()).toBe(2000);
    FakeWebSocket.last().open();
    await vi.advanceTimersByTimeAsync(WS_STABLE_MS);
    expect(await delayOfNextAttempt()).toBe(1000);
  });

  it.each([1008, 4401])('an authentication close (%i) without a refresh token stops reconnecting', async (code) => {
    client.setToken('tok', null);
    socket.connect('tok');
    FakeWebSocket.last().open();
    FakeWebSocket.last().drop(code);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(FakeWebSocket.sockets).toHaveLength(1);
  });

  it('an authentication close refreshes the token once and connects with the new one', async () => {
    const { calls } = installFakeFetch(() => jsonReply({ code: 200, data: { access_token: 'fresh' } }));
    socket.connect('tok');
    FakeWebSocket.last().drop(1008);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => c.url)).toEqual(['http://localhost:8000/api/v1/auth/refresh']);
    expect(FakeWebSocket.sockets.map((s) => s.url)).toEqual([
      'ws://localhost:9002/ws?token=tok',
      'ws://localhost:9002/ws?token=fresh',
    ]);
    expect(useAppStore.getState().token).toBe('fresh');
  });

  it('an authentication close whose refresh is refused ends the login at /login with the notice', async () => {
    installFakeFetch(() => ({ status: 401, json: { detail: 'expired' } }));
    let loads = 0;
    client.loadLoginPage = () => {
      loads += 1;
    };
    useAppStore.setState({ token: 'tok', username: 'ann' });
    socket.connect('tok');
    FakeWebSocket.last().drop(1008);
    await vi.advanceTimersByTimeAsync(0);
    expect(loads).toBe(1);
    expect(useAppStore.getState().token).toBeNull();
    expect(takeLoginExpired()).toBe(true);
    expect(takeLoginExpired()).toBe(false);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(FakeWebSocket.sockets).toHaveLength(1);
  });

  it('a requested close is never followed by a reconnection, nor is a close without a token', async () => {
    socket.connect('tok');
    socket.disconnect();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(FakeWebSocket.sockets).toHaveLength(1);

    socket.connect('tok');
    client.setToken(null);
    FakeWebSocket.last().drop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(FakeWebSocket.sockets).toHaveLength(2);
  });

  it('hands messages to the handlers of their type, in order, and drops bad ones', () => {
    const seen: string[] = [];
    const first = (m: { type: string }) => seen.push(`1:${m.type}`);
    socket.on('notification', first);
    socket.on('notification', (m) => seen.push(`2:${m.type}`));
    socket.on('message', (m) => seen.push(`untyped:${JSON.stringify(m)}`));
    socket.connect('tok');
    const ws = FakeWebSocket.last();
    ws.open();
    ws.receive({ type: 'notification', message: 'hi' });
    ws.receive('not json');
    ws.receive({ data: {} });
    socket.off('notification', first);
    ws.receive({ type: 'notification' });
    expect(seen).toEqual(['1:notification', '2:notification', 'untyped:{"data":{}}', '2:notification']);
  });

  it('keeps what comes before a handler of its type for the first one, bounded, and none past a sign-out', () => {
    socket.connect('tok');
    const ws = FakeWebSocket.last();
    ws.open();
    for (let i = 0; i < UNHANDLED_KEPT + 5; i += 1) ws.receive({ type: 'task_start', data: { task_id: i } });
    ws.receive({ type: 'task_failed', data: { task_id: 99 } });
    const first: number[] = [];
    const second: number[] = [];
    socket.on('task_start', (m) => first.push(m.data?.task_id));
    socket.on('task_start', (m) => second.push(m.data?.task_id));
    ws.receive({ type: 'task_start', data: { task_id: 100 } });
    expect(first).toEqual([...Array.from({ length: UNHANDLED_KEPT }, (_, i) => i), 100]);
    expect(second).toEqual([100]);

    // A sign-out drops what the next login's handlers would otherwise get.
    socket.disconnect();
    socket.connect('tok');
    const failed: unknown[] = [];
    socket.on('task_failed', (m) => failed.push(m));
    expect(failed).toEqual([]);
  });
});
