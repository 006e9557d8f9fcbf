// The page theme: read from the persisted store at start, shown through the root element's
// data-theme attribute and mirrored to the window's title bar.
import { invokeCommand } from '../lib/bridge';

export type Theme = 'dark' | 'light';

export const STORE_KEY = 'quorvex-store';
const STORE_VERSION = 0;

/** The stored theme: "light" only when the user chose it, "dark" otherwise. */
export function storedTheme(): Theme {
  let text: string | null = null;
  try {
    text = window.localStorage.getItem(STORE_KEY);
  } catch {
    return 'dark';
  }
  if (!text) return 'dark';
  try {
    const stored = JSON.parse(text) as { state?: { theme?: unknown }; version?: unknown };
    if (stored.version !== STORE_VERSION) {
      console.error(`${STORE_KEY}: stored version ${String(stored.version)} is not ${STORE_VERSION}; using defaults`);
      return 'dark';
    }
    return stored.state?.theme === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

/** Applies `theme` to the page and asks for the matching title bar; a native failure is ignored. */
export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme);
  invokeCommand('set_window_theme', { theme }).catch(() => undefined);
}
