import { describe, expect, it, vi } from 'vitest';
import { cloudSocket } from './api/socket';
import { signOut } from './session';
import { useAppStore } from './store';
import { syncService } from './sync/SyncService';

describe('signOut', () => {
  it('clears the session, tells the server and keeps the settings', () => {
    const fetchMock = vi.fn(() => Promise.resolve(new Response('{}')));
    vi.stubGlobal('fetch', fetchMock);
    useAppStore.setState({ token: 'tok', refreshToken: 'ref', username: 'ann', mt5Connected: true });
    useAppStore.getState().updateSettings({ apiUrl: 'http://localhost:7000/' });
    signOut();
    const s = useAppStore.getState();
    expect([s.token, s.refreshToken, s.username, s.mt5Connected]).toEqual([null, null, null, false]);
    expect(s.settings.apiUrl).toBe('http://localhost:7000/');
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://localhost:7000/api/v1/auth/logout');
    expect(JSON.parse(String(init.body))).toEqual({ access_token: 'tok' });
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    vi.unstubAllGlobals();
  });

  it('closes the socket and stops the periodic synchronisation', () => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response('{}'))));
    const disconnect = vi.spyOn(cloudSocket, 'disconnect');
    syncService.startAutoSync(60_000);
    useAppStore.setState({ token: 'tok' });
    signOut();
    expect(disconnect).toHaveBeenCalled();
    expect(syncService.isAutoSyncing()).toBe(false);
    vi.unstubAllGlobals();
  });
});
