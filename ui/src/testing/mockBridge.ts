// A stand-in for the page interface the shell injects (`window.__QUORVEX_IPC__`): commands are
// answered by handlers of the test, every call is recorded, events can be pushed.
import type { NativeEvent } from '../lib/bridge';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface MockBridge {
  /** Every call in order: the command name and its arguments as JSON would carry them. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Handlers by command name; a command without one fails with "command NAME not found". */
  handlers: Record<string, CommandHandler>;
  /** Sends an event to the page's listeners. */
  emit(event: string, payload: unknown): void;
  callsOf(cmd: string): Record<string, unknown>[];
}

/**
 * Installs the mock. A handler's return value is the reply; a thrown text or a rejected promise
 * is the command's error text.
 */
export function installMockBridge(handlers: Record<string, CommandHandler> = {}): MockBridge {
  const listeners = new Map<string, Map<number, (e: NativeEvent) => void>>();
  let nextId = 1;
  const bridge: MockBridge = {
    calls: [],
    handlers: { set_window_theme: () => null, ...handlers },
    emit(event, payload) {
      for (const [id, handler] of listeners.get(event) ?? []) handler({ event, payload, id });
    },
    callsOf(cmd) {
      return bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  window.__QUORVEX_IPC__ = {
    invoke(cmd, args) {
      // The shell carries the arguments as JSON: undefined keys vanish.
      const sent = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
      bridge.calls.push({ cmd, args: sent });
      const handler = bridge.handlers[cmd];
      if (!handler) return Promise.reject(`command ${cmd} not found`);
      try {
        return Promise.resolve(handler(sent)).then((v) => (v === undefined ? null : v));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, handler);
      return id;
    },
    unlisten(event, id) {
      listeners.get(event)?.delete(id);
    },
  };
  return bridge;
}

export function uninstallMockBridge(): void {
  delete window.__QUORVEX_IPC__;
}
