// The cloud server's notification socket: "?token=" on connect, reconnection with doubling delays
// up to 60 s (counted again only after a connection that stayed up), one refresh exchange when
// the server refuses the token, and the handlers per message type.
import { apiClient, type ApiClient } from './client';
import { useAppStore, DEFAULT_WS_URL } from '../store';

/** How long a WebSocket must stay open before its reconnection count starts again. */
export const WS_STABLE_MS = 5_000;

/**
 * How many messages of one type are kept while no handler of that type is registered yet (the
 * sign-in connects before the layout that handles them has loaded); later ones are dropped.
 */
export const UNHANDLED_KEPT = 50;

/** Close codes with which a server refuses the token: reconnecting cannot help. */
const AUTH_CLOSE_CODES = new Set([1008, 4001, 4003, 4401, 4403]);

export type WsMessage = { type: string; data?: Record<string, any>; message?: string };
export type WsHandler = (message: WsMessage) => void;

export class CloudSocket {
  ws: WebSocket | null = null;
  wsListeners = new Map<string, WsHandler[]>();
  /** Messages that came before any handler of their type, by type, for the first one. */
  private unhandled = new Map<string, WsMessage[]>();
  intentionalClose = false;
  wsReconnectAttempts = 0;
  wsMaxReconnectAttempts = 10;
  wsReconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private wsStableTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly cloud: ApiClient = apiClient) {}

  getWsBaseUrl(): string {
    try {
      const text = (useAppStore.getState().settings.wsUrl ?? '').trim();
      return (text || DEFAULT_WS_URL).replace(/\/+$/, '');
    } catch {
      return DEFAULT_WS_URL;
    }
  }

  connect(token: string | null): void {
    if (this.ws && (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING)) return;
    if (!token) return;
    this.intentionalClose = false;
    if (this.wsReconnectTimer !== null) {
      clearTimeout(this.wsReconnectTimer);
      this.wsReconnectTimer = null;
    }
    const base = this.getWsBaseUrl();
    const ws = new WebSocket(`${base}${base.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`);
    this.ws = ws;
    ws.onopen = () => {
      console.log('WebSocket连接已建立');
      // A connection that the server drops at once must not restart the count: only one that
      // stayed up does.
      this.clearStableTimer();
      this.wsStableTimer = setTimeout(() => {
        this.wsStableTimer = null;
        this.wsReconnectAttempts = 0;
      }, WS_STABLE_MS);
    };
    ws.onmessage = (event: MessageEvent) => {
      let message: WsMessage;
      try {
        message = JSON.parse(String(event.data));
      } catch (error) {
        console.error('WebSocket消息解析失败:', error);
        return;
      }
      if (!message || typeof message !== 'object') return;
      const type = typeof message.type === 'string' ? message.type : 'message';
      const handlers = this.wsListeners.get(type) ?? [];
      if (handlers.length === 0) {
        const kept = this.unhandled.get(type) ?? [];
        if (kept.length < UNHANDLED_KEPT) kept.push(message);
        this.unhandled.set(type, kept);
        return;
      }
      for (const handler of [...handlers]) handler(message);
    };
    ws.onerror = (event) => console.error('WebSocket错误:', event);
    ws.onclose = (event: CloseEvent) => {
      console.log('WebSocket连接已关闭');
      // A socket that was replaced or closed on request has no say any more.
      if (this.ws !== ws) return;
      this.ws = null;
      this.clearStableTimer();
      if (this.intentionalClose || !this.cloud.token) return;
      if (AUTH_CLOSE_CODES.has(event.code)) {
        this.reconnectAfterAuthClose();
        return;
      }
      const delay = Math.min(1000 * 2 ** this.wsReconnectAttempts, 60_000);
      this.wsReconnectAttempts += 1;
      if (this.wsReconnectAttempts <= this.wsMaxReconnectAttempts) {
        console.log(`WebSocket ${delay}ms后重连 (第${this.wsReconnectAttempts}次)`);
        this.wsReconnectTimer = setTimeout(() => {
          this.wsReconnectTimer = null;
          this.connect(this.cloud.token);
        }, delay);
      } else {
        console.log('WebSocket达到最大重连次数，停止重连');
      }
    };
  }

  /**
   * The server refused the socket's token: with a refresh token, exchange it once and connect
   * again with the new one (counted like any other attempt); a refused refresh ends the login.
   */
  private reconnectAfterAuthClose(): void {
    this.wsReconnectAttempts += 1;
    if (!this.cloud.refreshToken || this.wsReconnectAttempts > this.wsMaxReconnectAttempts) {
      console.warn('WebSocket认证失败，停止重连');
      return;
    }
    void this.cloud.refreshAccessToken().then((refreshed) => {
      if (this.intentionalClose || this.ws) return;
      if (!refreshed) {
        try {
          this.cloud.expireLogin();
        } catch {
          // The failure text is for request callers; here the page load says it.
        }
        return;
      }
      this.connect(this.cloud.token);
    });
  }

  disconnect(): void {
    this.intentionalClose = true;
    if (this.wsReconnectTimer !== null) clearTimeout(this.wsReconnectTimer);
    this.wsReconnectTimer = null;
    this.clearStableTimer();
    const ws = this.ws;
    this.ws = null;
    // Nothing of this login reaches the handlers of the next.
    this.unhandled.clear();
    if (ws) ws.close();
  }

  /** Adds a handler of `type`; the first one also gets what came of that type before it. */
  on(type: string, handler: WsHandler): void {
    const list = this.wsListeners.get(type) ?? [];
    list.push(handler);
    this.wsListeners.set(type, list);
    const kept = this.unhandled.get(type);
    if (!kept) return;
    this.unhandled.delete(type);
    for (const message of kept) handler(message);
  }

  off(type: string, handler: WsHandler): void {
    const list = this.wsListeners.get(type);
    if (!list) return;
    const at = list.indexOf(handler);
    if (at >= 0) list.splice(at, 1);
  }

  private clearStableTimer(): void {
    if (this.wsStableTimer !== null) clearTimeout(this.wsStableTimer);
    this.wsStableTimer = null;
  }
}

export const cloudSocket = new CloudSocket();
