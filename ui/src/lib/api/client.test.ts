import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeFetch, jsonReply, type FakeReply } from '../../testing/fakeFetch';
import { defaultSettings, useAppStore } from '../store';
import { signOut } from '../session';
import { ApiClient, LOGIN_EXPIRED, NETWORK_FAILED } from './client';
import { currentReach, noteReach, resetReach } from './reachability';

const BASE = 'http://localhost:8000/api/v1';
const ok = (data: unknown = {}) => jsonReply({ code: 200, message: 'ok', detail: null, data });

let client: ApiClient;
let loginPageLoads: number;

beforeEach(() => {
  useAppStore.setState({ token: 'old', refreshToken: 'ref', username: 'ann', settings: { ...defaultSettings } });
  client = new ApiClient();
  client.setToken('old', 'ref');
  resetReach();
  loginPageLoads = 0;
  client.signOut = signOut;
  client.loadLoginPage = () => {
    loginPageLoads += 1;
  };
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** Lets a request fail or settle while fake timers run; returns its outcome. */
async function settle<T>(promise: Promise<T>, ms = 0) {
  const outcome = promise.then(
    (value) => ({ value }),
    (error) => ({ error }),
  );
  if (ms) await vi.advanceTimersByTimeAsync(ms);
  return outcome as Promise<{ value?: T; error?: any }>;
}

describe('request: addresses and headers', () => {
  it('sends JSON with the bearer token to the store address plus /api/v1', async () => {
    useAppStore.getState().updateSettings({ apiUrl: 'http://localhost:9100/' });
    const { calls } = installFakeFetch(() => ok([1]));
    const reply = await client.request('POST', '/tasks', { name: 'a' });
    expect(reply.data).toEqual([1]);
    expect(calls[0].url).toBe('http://localhost:9100/api/v1/tasks');
    expect(calls[0].headers).toMatchObject({ 'Content-Type': 'application/json', Authorization: 'Bearer old' });
    expect(calls[0].body).toEqual({ name: 'a' });
  });

  it.each(['', '   '])('an empty server address %j means the default address', async (apiUrl) => {
    useAppStore.getState().updateSettings({ apiUrl });
    const { calls } = installFakeFetch(() => ok());
    await client.request('GET', '/auth/me');
    expect(calls[0].url).toBe(`${BASE}/auth/me`);
  });

  it('sends no Authorization without a token and no body without one', async () => {
    client.setToken(null);
    const { calls } = installFakeFetch(() => ok());
    await client.request('GET', '/tasks');
    expect(calls[0].headers.Authorization).toBeUndefined();
    expect(calls[0].body).toBeUndefined();
    expect(calls[0].headers['Idempotency-Key']).toBeUndefined();
  });
});

describe('request: error texts', () => {
  it.each<[string, FakeReply, string]>([
    ['status with detail', { status: 400, json: { detail: '用户名已存在' } }, '用户名已存在'],
    ['status without detail', { status: 500, json: { message: 'x' } }, '请求失败: 500'],
    ['status with a body that is not JSON', { status: 502, statusText: 'Bad Gateway', text: '<html>' }, 'Bad Gateway'],
    ['status, no JSON and no status text', { status: 503, text: 'down' }, '请求失败: 503'],
    ['envelope code with message', { json: { code: 201, message: '已存在', detail: 'd' } }, '已存在'],
    ['envelope code with detail only', { json: { code: 422, detail: '字段无效' } }, '字段无效'],
    ['envelope code alone', { json: { code: 500 } }, '操作失败(500)'],
  ])('%s', async (_name, reply, text) => {
    installFakeFetch(() => reply);
    await expect(client.request('GET', '/tasks')).rejects.toThrow(text);
  });

  it.each([
    [{ data: [1] }],
    [{ code: 0, data: [1] }],
    [{ code: 200, data: [1] }],
  ])('a reply %j is a success', async (json) => {
    installFakeFetch(() => ({ json }));
    await expect(client.request('GET', '/tasks')).resolves.toEqual(json);
  });

  it('a 2xx body that is not JSON fails once, without retry', async () => {
    const { calls } = installFakeFetch(() => ({ status: 200, text: '<!doctype html>' }));
    await expect(client.request('GET', '/tasks')).rejects.toThrow();
    expect(calls).toHaveLength(1);
  });
});

describe('request: retries', () => {
  /** Everything fails on the network but the server's sign of life. */
  const onlyHealthAnswers = (call: { url: string }): FakeReply => (call.url.endsWith('/health') ? ok() : 'network-error');
  const urls = (calls: { url: string }[]) => calls.map((c) => c.url.slice(BASE.length));

  it('retries a network failure after 1 s and 2 s while the server answers, then fails with the network text', async () => {
    vi.useFakeTimers();
    const { calls } = installFakeFetch(onlyHealthAnswers);
    const pending = settle(client.request('GET', '/tasks'));
    await vi.advanceTimersByTimeAsync(999);
    expect(urls(calls)).toEqual(['/tasks', '/health']);
    await vi.advanceTimersByTimeAsync(1);
    expect(urls(calls)).toEqual(['/tasks', '/health', '/tasks', '/health']);
    await vi.advanceTimersByTimeAsync(1999);
    expect(calls).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(urls(calls)).toEqual(['/tasks', '/health', '/tasks', '/health', '/tasks']);
    const { error } = await pending;
    expect(error.message).toBe(NETWORK_FAILED);
  });

  it('a server that is not there is said at once, without the waits, and noted down', async () => {
    vi.useFakeTimers();
    const { calls } = installFakeFetch(() => 'network-error');
    const { error } = await settle(client.request('GET', '/templates/builtin'));
    expect(error.message).toBe(NETWORK_FAILED);
    expect(urls(calls)).toEqual(['/templates/builtin', '/health']);
    expect(currentReach()).toBe('down');
  });

  it('known down: one try each, and a server that is back is found by the next request', async () => {
    vi.useFakeTimers();
    let up = false;
    const { calls } = installFakeFetch(() => (up ? ok('x') : 'network-error'));
    noteReach(false);
    const { error } = await settle(client.request('GET', '/tasks/scheduled'));
    expect(error.message).toBe(NETWORK_FAILED);
    expect(urls(calls)).toEqual(['/tasks/scheduled']);
    up = true;
    const { value } = await settle(client.request('GET', '/tasks/scheduled'));
    expect(value?.data).toBe('x');
    expect(currentReach()).toBe('up');
  });

  it('succeeds when a retry gets through', async () => {
    vi.useFakeTimers();
    const { calls } = installFakeFetch((_c, i) => (i === 0 ? 'network-error' : ok('x')));
    const { value } = await settle(client.request('GET', '/tasks'), 1000);
    expect(value?.data).toBe('x');
    expect(urls(calls)).toEqual(['/tasks', '/health', '/tasks']);
  });

  it('aborts after 30 s and, after two more tries, passes on the abort error', async () => {
    vi.useFakeTimers();
    const { calls } = installFakeFetch(() => 'hang');
    const pending = settle(client.request('GET', '/tasks'));
    await vi.advanceTimersByTimeAsync(30_000 + 1000 + 30_000 + 2000 + 30_000);
    const { error } = await pending;
    expect(calls).toHaveLength(3);
    expect(error.name).toBe('AbortError');
  });

  it('sends one Idempotency-Key with every try of one POST, and a new one for the next POST', async () => {
    vi.useFakeTimers();
    let posts = 0;
    const { calls } = installFakeFetch((c) => (c.url.endsWith('/health') ? ok() : ++posts <= 2 ? 'network-error' : ok({ id: 1 })));
    await settle(client.request('POST', '/tasks', { name: 'a' }), 3000);
    await client.request('POST', '/tasks', { name: 'b' });
    const keys = calls.filter((c) => c.method === 'POST').map((c) => c.headers['Idempotency-Key']);
    expect(keys).toHaveLength(4);
    expect(keys[0]).toMatch(/^[0-9a-f]{32}$/);
    expect(new Set(keys.slice(0, 3)).size).toBe(1);
    expect(keys[3]).not.toBe(keys[0]);
  });

  it('an upload key given by the caller is sent with every try instead of a new one', async () => {
    vi.useFakeTimers();
    const { calls } = installFakeFetch((_c, i) => (i === 0 ? 'network-error' : ok({ id: 1 })));
    await settle(client.createBacktestResult(7, { profit: 1 }, 'result:abc:7:42'), 3000);
    await client.createTask({ name: 'a' }, 'task:abc:5');
    const posts = calls.filter((c) => c.method === 'POST');
    expect(posts.map((c) => [c.url, c.headers['Idempotency-Key']])).toEqual([
      [`${BASE}/tasks/7/backtest`, 'result:abc:7:42'],
      [`${BASE}/tasks/7/backtest`, 'result:abc:7:42'],
      [`${BASE}/tasks`, 'task:abc:5'],
    ]);
  });

  it('does not repeat a failure the server answered', async () => {
    const { calls } = installFakeFetch(() => ({ status: 500, json: { detail: 'boom' } }));
    await expect(client.request('GET', '/tasks')).rejects.toThrow('boom');
    expect(calls).toHaveLength(1);
  });
});

describe('request: 401 and the refresh exchange', () => {
  it('two requests meeting 401 share one refresh and both repeat with the new token', async () => {
    const { calls } = installFakeFetch((call) => {
      if (call.url.endsWith('/auth/refresh')) return ok({ access_token: 'new' });
      return call.headers.Authorization === 'Bearer new' ? ok(call.url) : { status: 401, json: { detail: 'expired' } };
    });
    const [a, b] = await Promise.all([client.request('GET', '/tasks'), client.request('GET', '/ai/usage')]);
    expect([a.data, b.data]).toEqual([`${BASE}/tasks`, `${BASE}/ai/usage`]);
    const refreshes = calls.filter((c) => c.url.endsWith('/auth/refresh'));
    expect(refreshes).toHaveLength(1);
    expect(refreshes[0].body).toEqual({ refresh_token: 'ref' });
    expect(refreshes[0].headers.Authorization).toBeUndefined();
    expect(client.getToken()).toBe('new');
    expect(useAppStore.getState().token).toBe('new');
    expect(client.refreshToken).toBe('ref');
    expect(loginPageLoads).toBe(0);
  });

  it('the repetition of a POST after a refresh carries the same Idempotency-Key', async () => {
    const { calls } = installFakeFetch((call) => {
      if (call.url.endsWith('/auth/refresh')) return ok({ access_token: 'new' });
      return call.headers.Authorization === 'Bearer new' ? ok({ id: 3 }) : { status: 401, json: {} };
    });
    await client.request('POST', '/tasks', { name: 'a' });
    const posts = calls.filter((c) => c.url.endsWith('/tasks'));
    expect(posts).toHaveLength(2);
    expect(posts[0].headers['Idempotency-Key']).toBe(posts[1].headers['Idempotency-Key']);
  });

  it.each<[string, (url: string) => FakeReply]>([
    ['the refresh is refused', (url) => (url.endsWith('/auth/refresh') ? { status: 401, json: {} } : { status: 401, json: {} })],
    ['the refresh reply has no access token', (url) => (url.endsWith('/auth/refresh') ? ok({}) : { status: 401, json: {} })],
    ['the repetition meets 401 again', (url) => (url.endsWith('/auth/refresh') ? ok({ access_token: 'new' }) : { status: 401, json: {} })],
    ['the refresh fails on the network', (url) => (url.endsWith('/auth/refresh') ? 'network-error' : { status: 401, json: {} })],
  ])('takes the expired-login path when %s', async (_name, route) => {
    const { calls } = installFakeFetch((call) => route(call.url));
    await expect(client.request('GET', '/tasks')).rejects.toThrow(LOGIN_EXPIRED);
    expect(loginPageLoads).toBe(1);
    expect(useAppStore.getState().token).toBeNull();
    expect(useAppStore.getState().username).toBeNull();
    expect(calls.filter((c) => c.url.endsWith('/auth/refresh')).length).toBeLessThanOrEqual(1);
  });

  it('without a refresh token a 401 logs out at once', async () => {
    client.setToken('old', null);
    const { calls } = installFakeFetch(() => ({ status: 401, json: {} }));
    await expect(client.request('GET', '/tasks')).rejects.toThrow(LOGIN_EXPIRED);
    // The one request, then the logout notice with the old token.
    expect(calls.map((c) => c.url)).toEqual([`${BASE}/tasks`, `${BASE}/auth/logout`]);
    expect(calls[1].body).toEqual({ access_token: 'old' });
    expect(loginPageLoads).toBe(1);
  });

  it('a refresh that hangs ends after 30 s and takes the expired-login path for every waiting request', async () => {
    vi.useFakeTimers();
    installFakeFetch((call) => (call.url.endsWith('/auth/refresh') ? 'hang' : { status: 401, json: {} }));
    const first = settle(client.request('GET', '/tasks'));
    const second = settle(client.request('GET', '/ai/usage'));
    await vi.advanceTimersByTimeAsync(30_000);
    expect((await first).error?.message).toBe(LOGIN_EXPIRED);
    expect((await second).error?.message).toBe(LOGIN_EXPIRED);
    expect(loginPageLoads).toBe(2);
  });

  it.each(['/auth/login', '/auth/register', '/auth/forgot-password', '/auth/reset-password'])(
    'a 401 from %s is an ordinary failure with its message',
    async (path) => {
      const { calls } = installFakeFetch(() => ({ status: 401, json: { detail: '用户名或密码错误' } }));
      await expect(client.request('POST', path, {})).rejects.toThrow('用户名或密码错误');
      expect(calls).toHaveLength(1);
      expect(loginPageLoads).toBe(0);
      expect(useAppStore.getState().token).toBe('old');
    },
  );
});

describe('endpoint methods', () => {
  it.each<[string, (c: ApiClient) => Promise<unknown>, string, string, unknown]>([
    ['login', (c) => c.login('u', 'p'), 'POST', '/auth/login', { username: 'u', password: 'p' }],
    ['resetPassword', (c) => c.resetPassword('e@x', '123', 'abc12345'), 'POST', '/auth/reset-password',
      { email: 'e@x', code: '123', new_password: 'abc12345' }],
    ['changePassword', (c) => c.changePassword('a', 'b'), 'POST', '/auth/change-password', { old_password: 'a', new_password: 'b' }],
    ['getTask', (c) => c.getTask(7), 'GET', '/tasks/7', undefined],
    ['updateTask', (c) => c.updateTask(7, { name: 'n' }), 'PATCH', '/tasks/7', { name: 'n' }],
    ['reportBacktestResult', (c) => c.reportBacktestResult(7, 9, { p: 1 }), 'POST', '/tasks/7/backtest/9', { p: 1 }],
    ['getBacktests all', (c) => c.getBacktests(), 'GET', '/backtests', undefined],
    ['getBacktests of a task', (c) => c.getBacktests(4), 'GET', '/backtests?task_id=4', undefined],
    ['getBuiltinTemplates', (c) => c.getBuiltinTemplates('趋势跟踪'), 'GET',
      `/templates/builtin?category=${encodeURIComponent('趋势跟踪')}`, undefined],
    ['getMarketTemplates', (c) => c.getMarketTemplates({ category: 'a b', sort: 'popular', limit: 50, offset: 0 }), 'GET',
      '/templates/market?category=a+b&sort=popular&limit=50', undefined],
    ['getMarketTemplates bare', (c) => c.getMarketTemplates({}), 'GET', '/templates/market', undefined],
    ['forkMarketTemplate', (c) => c.forkMarketTemplate('a/b'), 'POST', '/templates/market/a%2Fb/fork', undefined],
    ['toggleScheduledTask', (c) => c.toggleScheduledTask(3), 'POST', '/tasks/scheduled/3/toggle', undefined],
    ['deleteScheduledTask', (c) => c.deleteScheduledTask(3), 'DELETE', '/tasks/scheduled/3', undefined],
  ])('%s', async (_name, call, method, path, body) => {
    const { calls } = installFakeFetch(() => ok());
    await call(client);
    expect(calls[0].method).toBe(method);
    expect(calls[0].url).toBe(BASE + path);
    expect(calls[0].body).toEqual(body);
  });

  it('uploadEAFile sends a form without its own content type and reports the upload status', async () => {
    const { calls } = installFakeFetch(() => ({ status: 413, json: {} }));
    await expect(client.uploadEAFile(new File(['x'], 'a.ex5'))).rejects.toThrow('上传失败: 413');
    expect(calls[0].url).toBe(`${BASE}/ea/upload`);
    expect(calls[0].headers['Content-Type']).toBeUndefined();
    expect(calls[0].body).toBeInstanceOf(FormData);
  });
});
