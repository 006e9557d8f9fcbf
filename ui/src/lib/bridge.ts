// Page side of the native bridge: named commands answered once, and named events pushed by the
// program. Both travel through the page interface that the shell injects before any script runs.

/** One event as the shell delivers it to a listener. */
export interface NativeEvent<T = unknown> {
  event: string;
  payload: T;
  id: number;
}

interface PageInterface {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: NativeEvent) => void): number;
  unlisten(event: string, id: number): void;
}

declare global {
  interface Window {
    __QUORVEX_IPC__?: PageInterface;
  }
}

const UNAVAILABLE = 'native bridge unavailable';

function pageInterface(): PageInterface | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUORVEX_IPC__;
}

/**
 * Calls a native command. Resolves with its JSON reply; rejects with its error text (a plain
 * string, exactly as the native side wrote it). No time-out: the call stays pending until the
 * program answers, which for a whole optimisation run is its end.
 */
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = pageInterface();
  if (!ipc) return Promise.reject(UNAVAILABLE);
  return ipc.invoke(name, args) as Promise<T>;
}

/** Listens to a named event; the returned function stops listening. */
export function listenEvent<T = unknown>(name: string, handler: (payload: T) => void): Promise<() => void> {
  const ipc = pageInterface();
  if (!ipc) return Promise.reject(UNAVAILABLE);
  const id = ipc.listen(name, (e) => handler(e.payload as T));
  return Promise.resolve(() => ipc.unlisten(name, id));
}
