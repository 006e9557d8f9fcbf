// The terminal tag follows the saved terminal folder: the folder is checked through the
// connection command when the signed-in layout first shows (after a restart too) and whenever
// the saved folder changes, not only when the user presses "Check connection".
import { useEffect } from 'react';
import { TerminalClient } from './native/terminal';
import { useAppStore } from './store';

// The newest check wins: a reply to an older one (or to a folder no longer saved) is dropped.
let generation = 0;

/** Makes replies of checks still under way count for nothing (a newer check has answered). */
export function supersedeTerminalCheck(): void {
  generation += 1;
}

/** Checks the saved folder and stores whether a terminal answers there. */
export async function refreshTerminalStatus(): Promise<void> {
  const mine = ++generation;
  const path = useAppStore.getState().settings.mt5Path.trim();
  let connected = false;
  if (path) {
    try {
      connected = !!(await TerminalClient.checkMT5Connection(path))?.connected;
    } catch {
      connected = false;
    }
  }
  const state = useAppStore.getState();
  // Signed out meanwhile (the sign-out cleared the flag), or the folder changed: not this answer.
  if (mine !== generation || !state.token || state.settings.mt5Path.trim() !== path) return;
  state.setMT5Connected(connected);
}

/** Keeps the flag on the saved folder while the signed-in layout is shown. */
export function useTerminalStatus(): void {
  const signedIn = useAppStore((s) => !!s.token);
  const path = useAppStore((s) => s.settings.mt5Path.trim());
  useEffect(() => {
    if (signedIn) void refreshTerminalStatus();
  }, [signedIn, path]);
}
