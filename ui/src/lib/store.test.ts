import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from '../testing/mockBridge';
import { defaultSettings, STORE_KEY, useAppStore } from './store';

const initial = useAppStore.getState();

beforeEach(() => {
  useAppStore.setState({ ...initial, settings: { ...defaultSettings } }, true);
});

function stored() {
  return JSON.parse(window.localStorage.getItem(STORE_KEY) ?? 'null');
}

describe('AppStore persistence', () => {
  it('writes version 0 and drops the trading password from the stored copy', () => {
    useAppStore.getState().updateSettings({ mt5Login: '123', mt5Password: 'secret', mt5Server: 'Demo' });
    useAppStore.getState().setToken('tok');
    const text = window.localStorage.getItem(STORE_KEY) ?? '';
    expect(text).not.toContain('secret');
    const saved = stored();
    expect(saved.version).toBe(0);
    expect(saved.state.token).toBe('tok');
    expect(saved.state.settings).toEqual({ ...defaultSettings, mt5Login: '123', mt5Server: 'Demo', mt5Password: undefined });
    expect('mt5Password' in saved.state.settings).toBe(false);
    // The password stays in memory for the run command.
    expect(useAppStore.getState().settings.mt5Password).toBe('secret');
  });

  it('replaces the default settings record as a whole when reading a stored one', async () => {
    window.localStorage.setItem(
      STORE_KEY,
      JSON.stringify({ state: { theme: 'light', token: 't1', settings: { apiUrl: 'http://localhost:9' } }, version: 0 }),
    );
    await useAppStore.persist.rehydrate();
    const s = useAppStore.getState();
    expect(s.theme).toBe('light');
    expect(s.token).toBe('t1');
    expect(s.settings).toEqual({ apiUrl: 'http://localhost:9' });
  });

  it('keeps the defaults and reports an error for another version', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    window.localStorage.setItem(STORE_KEY, JSON.stringify({ state: { theme: 'light', token: 'x' }, version: 1 }));
    await useAppStore.persist.rehydrate();
    const s = useAppStore.getState();
    expect(s.theme).toBe('dark');
    expect(s.token).toBeNull();
    expect(error).toHaveBeenCalled();
    error.mockRestore();
  });

  it('setTheme marks the document and asks for the title bar, ignoring its failure', async () => {
    const bridge = installMockBridge({
      set_window_theme: () => {
        throw 'no window';
      },
    });
    useAppStore.getState().setTheme('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(bridge.callsOf('set_window_theme')).toEqual([{ theme: 'light' }]);
    expect(stored().state.theme).toBe('light');
  });
});
