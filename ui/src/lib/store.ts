// AppStore: the pages' one global store (theme, cloud tokens, user name, terminal flag and the
// seven settings), persisted to local storage under "quorvex-store" without the trading password.
import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { invokeCommand } from './bridge';

export type Theme = 'dark' | 'light';

export interface Settings {
  mt5Path: string;
  apiUrl: string;
  wsUrl: string;
  defaultLlm: string;
  mt5Login: string;
  mt5Password?: string;
  mt5Server: string;
}

/** The local cloud server that scripts/run.sh starts. */
export const DEFAULT_API_URL = 'http://localhost:8000';
export const DEFAULT_WS_URL = 'ws://localhost:8002/ws';

export const defaultSettings: Settings = {
  mt5Path: '',
  apiUrl: DEFAULT_API_URL,
  wsUrl: DEFAULT_WS_URL,
  defaultLlm: 'auto',
  mt5Login: '',
  mt5Password: '',
  mt5Server: '',
};

export interface AppState {
  theme: Theme;
  token: string | null;
  refreshToken: string | null;
  username: string | null;
  mt5Connected: boolean;
  settings: Settings;
  setTheme: (theme: Theme) => void;
  setToken: (token: string | null) => void;
  setRefreshToken: (token: string | null) => void;
  setUsername: (name: string | null) => void;
  setMT5Connected: (flag: boolean) => void;
  updateSettings: (fields: Partial<Settings>) => void;
  /** Forgets the sign-in (tokens, user, terminal flag); the full sign-out is lib/session.ts. */
  clearSession: () => void;
}

export const STORE_KEY = 'quorvex-store';
export const STORE_VERSION = 0;

/** Shows `theme` on the page and asks for the matching title bar; a native failure is ignored. */
export function applyTheme(theme: Theme): void {
  document.documentElement.setAttribute('data-theme', theme);
  invokeCommand('set_window_theme', { theme }).catch(() => undefined);
}

export const useAppStore = create<AppState>()(
  persist(
    (set, get) => ({
      theme: 'dark',
      token: null,
      refreshToken: null,
      username: null,
      mt5Connected: false,
      settings: { ...defaultSettings },
      setTheme: (theme) => {
        set({ theme });
        applyTheme(theme);
      },
      setToken: (token) => set({ token }),
      setRefreshToken: (refreshToken) => set({ refreshToken }),
      setUsername: (username) => set({ username }),
      setMT5Connected: (mt5Connected) => set({ mt5Connected }),
      updateSettings: (fields) => set({ settings: { ...get().settings, ...fields } }),
      clearSession: () => set({ token: null, refreshToken: null, username: null, mt5Connected: false }),
    }),
    {
      name: STORE_KEY,
      version: STORE_VERSION,
      storage: createJSONStorage(() => window.localStorage),
      partialize: (state) => {
        const { mt5Password: _dropped, ...settings } = state.settings;
        return {
          theme: state.theme,
          token: state.token,
          refreshToken: state.refreshToken,
          username: state.username,
          mt5Connected: state.mt5Connected,
          settings,
        };
      },
      // A stored text of another version is not merged: the defaults stay (the library writes
      // the console error).
    },
  ),
);
