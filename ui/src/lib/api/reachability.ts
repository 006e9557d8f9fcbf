// Whether the cloud server answered lately: every request of the client notes its outcome, and
// the Cloud badge reads it, so a server that is down is not shown as connected.
import { useSyncExternalStore } from 'react';

export type Reach = 'unknown' | 'up' | 'down';

let reach: Reach = 'unknown';
const listeners = new Set<() => void>();

export function noteReach(up: boolean): void {
  const next: Reach = up ? 'up' : 'down';
  if (next === reach) return;
  reach = next;
  for (const listener of [...listeners]) listener();
}

export function currentReach(): Reach {
  return reach;
}

/** Back to "not known yet" (sign-out, tests). */
export function resetReach(): void {
  reach = 'unknown';
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useCloudReach(): Reach {
  return useSyncExternalStore(subscribe, currentReach, currentReach);
}
