// ApiClient: the pages' one client of the cloud server's REST interface (JSON under "/api/v1"
// with bearer tokens and a refresh exchange). The notification socket is in socket.ts, the
// native commands in lib/native.
import { TerminalClient } from '../native/terminal';
import { currentReach, noteReach } from './reachability';
import { useAppStore, DEFAULT_API_URL } from '../store';
import type { BacktestModelInfo, Envelope } from '../types';

export const REQUEST_TIMEOUT_MS = 30_000;
export const UPLOAD_TIMEOUT_MS = 120_000;
export const LOGIN_EXPIRED = '登录已过期，请重新登录';
export const NETWORK_FAILED = '网络连接失败，请检查服务器地址或网络状态';

/** Public account requests: their 401 is an ordinary failure, never a forced logout. */
const PUBLIC_PATHS = ['/auth/login', '/auth/register', '/auth/forgot-password', '/auth/reset-password'];

/** A failure of a cloud call: `message` is the text to show. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status?: number,
    readonly code?: number,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

/** A fetch that failed before any answer: the network, or the time-out's abort. */
class TransportError extends Error {
  constructor(readonly cause: unknown, readonly timedOut: boolean) {
    super(cause instanceof Error ? cause.message : String(cause));
  }
}

/** Key of the window-session flag that tells the reloaded sign-in page why it is shown. */
export const LOGIN_EXPIRED_FLAG = 'quorvex-login-expired';

function markLoginExpired(): void {
  try {
    window.sessionStorage.setItem(LOGIN_EXPIRED_FLAG, '1');
  } catch {
    // Without session storage the sign-in page simply opens without the notice.
  }
}

/** True once after the expired-login path: the flag is cleared as it is read. */
export function takeLoginExpired(): boolean {
  try {
    const set = window.sessionStorage.getItem(LOGIN_EXPIRED_FLAG) === '1';
    window.sessionStorage.removeItem(LOGIN_EXPIRED_FLAG);
    return set;
  } catch {
    return false;
  }
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function newIdempotencyKey(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function trimBase(url: string | undefined, fallback: string): string {
  const text = (url ?? '').trim();
  return (text || fallback).replace(/\/+$/, '');
}

interface RequestOptions {
  /** This call is the repetition that followed a refresh. */
  refreshed?: boolean;
  /** The key shared by every try of one POST. */
  idempotencyKey?: string;
}

export interface MarketFilter {
  category?: string;
  eaName?: string;
  sort?: string;
  limit?: number;
  offset?: number;
}

export class ApiClient {
  static MAX_REFRESH_ATTEMPTS = 1;

  token: string | null = null;
  refreshToken: string | null = null;
  isRefreshing = false;
  refreshPromise: Promise<boolean> | null = null;

  /** The full page load of /login on the expired-login path (replaced in tests). */
  loadLoginPage: () => void = () => window.location.assign('/login');
  /** Ends the sign-in on the expired-login path; the session module sets the full sign-out. */
  signOut: () => void = () => useAppStore.getState().clearSession();

  getApiBaseUrl(): string {
    try {
      return `${trimBase(useAppStore.getState().settings.apiUrl, DEFAULT_API_URL)}/api/v1`;
    } catch {
      return `${DEFAULT_API_URL}/api/v1`;
    }
  }

  setToken(token: string | null, refreshToken?: string | null): void {
    this.token = token;
    if (refreshToken !== undefined) this.refreshToken = refreshToken;
  }

  getToken(): string | null {
    return this.token;
  }

  // ---- REST --------------------------------------------------------------------------------

  async request<T = any>(
    method: string,
    path: string,
    body?: unknown,
    retriesLeft = 2,
    options: RequestOptions = {},
  ): Promise<Envelope<T>> {
    const idempotencyKey = method === 'POST' ? (options.idempotencyKey ?? newIdempotencyKey()) : undefined;
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    if (idempotencyKey) headers['Idempotency-Key'] = idempotencyKey;

    let response: Response;
    try {
      response = await this.fetchWithTimeout(
        this.getApiBaseUrl() + path,
        { method, headers, body: body === undefined ? undefined : JSON.stringify(body) },
        REQUEST_TIMEOUT_MS,
      );
    } catch (error) {
      const transport = error as TransportError;
      if (retriesLeft > 0 && (await this.worthRetrying(transport))) {
        await sleep(Math.min(1000 * (3 - retriesLeft), 5000));
        return this.request<T>(method, path, body, retriesLeft - 1, { ...options, idempotencyKey });
      }
      noteReach(false);
      if (transport.timedOut) throw transport.cause;
      throw new ApiError(NETWORK_FAILED);
    }
    // A gateway's 502-504 means the server behind it is not there.
    noteReach(response.status < 502 || response.status > 504);

    if (response.status === 401 && !PUBLIC_PATHS.includes(path)) {
      return this.handleUnauthorized<T>(method, path, body, options, idempotencyKey);
    }

    if (response.status < 200 || response.status > 299) {
      let detail: unknown;
      let code: unknown;
      try {
        ({ detail, code } = (await response.json()) ?? {});
      } catch {
        detail = response.statusText;
      }
      throw new ApiError(
        typeof detail === 'string' && detail ? detail : `请求失败: ${response.status}`,
        response.status,
        typeof code === 'number' ? code : undefined,
      );
    }

    const envelope = (await response.json()) as Envelope<T>;
    const code = envelope?.code;
    if (code !== undefined && code !== null && code !== 0 && code !== 200) {
      throw new ApiError(envelope.message || envelope.detail || `操作失败(${code})`, response.status, code);
    }
    return envelope;
  }

  /**
   * Whether a call that got no answer is tried again after the usual waits. A server already
   * known to be out of reach gets the one try (which finds it again once it is back); a network
   * failure is weighed by one quick sign-of-life request, so that a server that is not there is
   * said at once, as the pages' cloud badge says it, while a passing fault is still retried. A
   * time-out is always retried: the server may only be slow.
   */
  private async worthRetrying(failure: TransportError): Promise<boolean> {
    if (currentReach() === 'down') return false;
    if (failure.timedOut) return true;
    try {
      await this.health();
      return true;
    } catch (e) {
      // An answer of any kind (an error status) means the server is there.
      return e instanceof ApiError && e.status !== undefined;
    }
  }

  private async handleUnauthorized<T>(
    method: string,
    path: string,
    body: unknown,
    options: RequestOptions,
    idempotencyKey: string | undefined,
  ): Promise<Envelope<T>> {
    if (options.refreshed) return this.expireLogin();
    let refreshed: boolean;
    if (this.isRefreshing && this.refreshPromise) {
      refreshed = await this.refreshPromise;
    } else if (this.refreshToken) {
      refreshed = await this.refreshAccessToken();
    } else {
      return this.expireLogin();
    }
    if (!refreshed) return this.expireLogin();
    return this.request<T>(method, path, body, 2, { refreshed: true, idempotencyKey });
  }

  /** Logs out, loads /login in full and fails with the expired-login text. */
  expireLogin(): never {
    this.signOut();
    markLoginExpired();
    this.loadLoginPage();
    throw new ApiError(LOGIN_EXPIRED, 401);
  }

  /** The one refresh exchange that every request meeting a 401 meanwhile shares. */
  refreshAccessToken(): Promise<boolean> {
    if (this.isRefreshing && this.refreshPromise) return this.refreshPromise;
    this.isRefreshing = true;
    this.refreshPromise = (async () => {
      try {
        const response = await this.fetchWithTimeout(
          `${this.getApiBaseUrl()}/auth/refresh`,
          {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ refresh_token: this.refreshToken }),
          },
          REQUEST_TIMEOUT_MS,
        );
        if (!response.ok) return false;
        const reply = (await response.json()) as Envelope<{ access_token?: string }>;
        const token = reply?.data?.access_token;
        if (typeof token !== 'string' || !token) return false;
        this.token = token;
        useAppStore.getState().setToken(token);
        return true;
      } catch {
        return false;
      } finally {
        this.isRefreshing = false;
        this.refreshPromise = null;
      }
    })();
    return this.refreshPromise;
  }

  /** fetch with an abort after `ms` until the answer's head arrives. */
  private async fetchWithTimeout(url: string, init: RequestInit, ms: number): Promise<Response> {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, ms);
    try {
      return await fetch(url, { ...init, signal: controller.signal });
    } catch (error) {
      throw new TransportError(error, timedOut);
    } finally {
      clearTimeout(timer);
    }
  }

  async uploadEAFile(file: File): Promise<any> {
    const form = new FormData();
    form.append('file', file);
    const headers: Record<string, string> = {};
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    let response: Response;
    try {
      response = await this.fetchWithTimeout(
        `${this.getApiBaseUrl()}/ea/upload`,
        { method: 'POST', headers, body: form },
        UPLOAD_TIMEOUT_MS,
      );
    } catch (error) {
      const transport = error as TransportError;
      if (transport.timedOut) throw transport.cause;
      throw new ApiError(NETWORK_FAILED);
    }
    if (!response.ok) {
      let detail: unknown;
      try {
        detail = (await response.json())?.detail;
      } catch {
        detail = response.statusText;
      }
      throw new ApiError(typeof detail === 'string' && detail ? detail : `上传失败: ${response.status}`, response.status);
    }
    return response.json();
  }

  // ---- endpoints ---------------------------------------------------------------------------

  login = (username: string, password: string) => this.request('POST', '/auth/login', { username, password });
  register = (username: string, email: string, password: string) =>
    this.request('POST', '/auth/register', { username, email, password });
  forgotPassword = (email: string) => this.request('POST', '/auth/forgot-password', { email });
  resetPassword = (email: string, code: string, newPassword: string) =>
    this.request('POST', '/auth/reset-password', { email, code, new_password: newPassword });
  getMe = () => this.request('GET', '/auth/me');
  /** The server's liveness answer; it needs no sign-in. */
  health = () => this.request('GET', '/health', undefined, 0);
  changePassword = (oldPassword: string, newPassword: string) =>
    this.request('POST', '/auth/change-password', { old_password: oldPassword, new_password: newPassword });

  /** One page of the cloud task list, newest first; the reply carries the total where the server pages. */
  getTasks = (page?: { limit: number; offset: number }) =>
    this.request('GET', page ? `/tasks?limit=${page.limit}&offset=${page.offset}` : '/tasks');
  /** `idempotencyKey`: one key for every attempt of this creation, also across page loads. */
  createTask = (task: unknown, idempotencyKey?: string) => this.request('POST', '/tasks', task, 2, { idempotencyKey });
  getTask = (id: number) => this.request('GET', `/tasks/${id}`);
  deleteTask = (id: number) => this.request('DELETE', `/tasks/${id}`);
  updateTask = (id: number, fields: unknown) => this.request('PATCH', `/tasks/${id}`, fields);
  startTask = (id: number) => this.request('POST', `/tasks/${id}/start`);
  stopTask = (id: number) => this.request('POST', `/tasks/${id}/stop`);
  retryTask = (id: number) => this.request('POST', `/tasks/${id}/retry`);
  reportBacktestResult = (taskId: number, resultId: number, result: unknown) =>
    this.request('POST', `/tasks/${taskId}/backtest/${resultId}`, result);
  /** `idempotencyKey`: one key for every attempt of this result's upload, also across page loads. */
  createBacktestResult = (taskId: number, result: unknown, idempotencyKey?: string) =>
    this.request('POST', `/tasks/${taskId}/backtest`, result, 2, { idempotencyKey });
  getBacktests = (taskId?: number) =>
    this.request('GET', taskId !== undefined && taskId !== null ? `/backtests?task_id=${taskId}` : '/backtests');
  analyzeBacktest = (request: unknown) => this.request('POST', '/backtests/analyze', request);

  aiOptimize = (request: unknown) => this.request('POST', '/ai/optimize', request);
  aiAnalyze = (request: unknown) => this.request('POST', '/ai/analyze', request);
  getAIModels = () => this.request('GET', '/ai/models');
  getAIUsage = () => this.request('GET', '/ai/usage');

  analyzeSetFile = (request: unknown) => this.request('POST', '/ea/analyze-set', request);
  analyzeTradeLog = (request: unknown) => this.request('POST', '/ea/analyze-trades', request);
  analyzeStrategyComprehensive = (request: unknown) => this.request('POST', '/ea/analyze-strategy', request);
  replicateEA = (request: unknown) => this.request('POST', '/ea/replicate', request);
  analyzeImage = (request: unknown) => this.request('POST', '/ea/analyze-image', request);
  generateMQL5 = (request: unknown) => this.request('POST', '/ea/generate-mql5', request);

  getBuiltinTemplates = (category?: string) =>
    this.request('GET', category ? `/templates/builtin?category=${encodeURIComponent(category)}` : '/templates/builtin');
  getTemplateCategories = () => this.request('GET', '/templates/builtin/categories');
  getTemplates = (eaName?: string) =>
    this.request('GET', eaName ? `/templates?ea_name=${encodeURIComponent(eaName)}` : '/templates');
  createTemplate = (template: unknown) => this.request('POST', '/templates', template);
  deleteTemplate = (id: string | number) => this.request('DELETE', `/templates/${encodeURIComponent(String(id))}`);
  getMarketTemplates = (filter: MarketFilter = {}) => {
    const query = new URLSearchParams();
    if (filter.category) query.set('category', filter.category);
    if (filter.eaName) query.set('ea_name', filter.eaName);
    if (filter.sort) query.set('sort', filter.sort);
    if (filter.limit) query.set('limit', String(filter.limit));
    if (filter.offset) query.set('offset', String(filter.offset));
    const text = query.toString();
    return this.request('GET', text ? `/templates/market?${text}` : '/templates/market');
  };
  forkMarketTemplate = (id: string | number) =>
    this.request('POST', `/templates/market/${encodeURIComponent(String(id))}/fork`);
  getTemplateDetail = (id: string | number) => this.request('GET', `/templates/${encodeURIComponent(String(id))}`);

  scheduleTask = (request: unknown) => this.request('POST', '/tasks/schedule', request);
  getScheduledTasks = () => this.request('GET', '/tasks/scheduled');
  deleteScheduledTask = (id: number) => this.request('DELETE', `/tasks/scheduled/${id}`);
  toggleScheduledTask = (id: number) => this.request('POST', `/tasks/scheduled/${id}/toggle`);

  /** The cloud's model list, else the native one when the cloud request fails. */
  async getBacktestModelList(terminalType?: string | null): Promise<BacktestModelInfo[]> {
    try {
      const reply = await this.request<BacktestModelInfo[]>(
        'GET',
        terminalType ? `/backtest-models/list?terminal_type=${encodeURIComponent(terminalType)}` : '/backtest-models/list',
      );
      return Array.isArray(reply.data) ? reply.data : [];
    } catch {
      return TerminalClient.getBacktestModels(terminalType);
    }
  }
}

export const apiClient = new ApiClient();
