// The one shape in which a page holds data it loads: loading, failed (with the reason and a
// retry) or loaded, so that a failure is never shown as an empty list.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ApiError, NETWORK_FAILED } from './api/client';
import { failureText } from './feedback';
import type { LanguageTable } from './i18n';

export type Load<T> =
  | { status: 'loading'; data?: T }
  | { status: 'failed'; error: unknown; data?: T }
  | { status: 'ready'; data: T };

export interface Loaded<T> {
  load: Load<T>;
  /** Loads again; the data shown so far stays until the new answer. */
  reload: () => Promise<void>;
  /** Changes the loaded value in place (a write just made), until the next load. */
  update: (change: (data: T) => T) => void;
}

/** Gateway answers that mean the cloud server itself is not there. */
const GATEWAY_STATUSES = new Set([502, 503, 504]);

/** True when a failure means the cloud server could not be reached (network, time-out, gateway). */
export function isUnreachable(error: unknown): boolean {
  if (error instanceof ApiError) {
    return error.message === NETWORK_FAILED || (error.status !== undefined && GATEWAY_STATUSES.has(error.status));
  }
  return error instanceof DOMException && (error.name === 'AbortError' || error.name === 'TimeoutError');
}

/** The text of a load failure: the one "cannot be reached" text, else the failure's own reason. */
export function loadFailureText(error: unknown, t: LanguageTable): string {
  return isUnreachable(error) ? t.common.serverUnreachable : failureText(error, t.common.loadFailed);
}

/**
 * Runs `loader` now and whenever `deps` change. An answer that arrives after a newer load was
 * started, or after the page left, is dropped.
 */
export function useLoad<T>(loader: () => Promise<T>, deps: readonly unknown[]): Loaded<T> {
  const [load, setLoad] = useState<Load<T>>({ status: 'loading' });
  const generation = useRef(0);
  const loaderRef = useRef(loader);
  loaderRef.current = loader;

  const reload = useCallback(async () => {
    const mine = ++generation.current;
    setLoad((previous) => ({ status: 'loading', data: previous.data }));
    try {
      const data = await loaderRef.current();
      if (generation.current === mine) setLoad({ status: 'ready', data });
    } catch (error) {
      if (generation.current === mine) setLoad((previous) => ({ status: 'failed', error, data: previous.data }));
    }
  }, []);

  const update = useCallback((change: (data: T) => T) => {
    setLoad((previous) => (previous.data === undefined ? previous : { ...previous, data: change(previous.data) }));
  }, []);

  useEffect(() => {
    void reload();
    return () => {
      generation.current += 1;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);

  return { load, reload, update };
}
