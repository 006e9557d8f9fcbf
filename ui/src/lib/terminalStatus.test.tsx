import { screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { routes } from '../app/routes';
import { installMockBridge } from '../testing/mockBridge';
import { FakeWebSocket } from '../testing/fakeWebSocket';
import { renderRoutes } from '../testing/render';
import { defaultSettings, useAppStore } from './store';
import { refreshTerminalStatus } from './terminalStatus';

/** A command reply the test releases by hand. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  FakeWebSocket.install();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  useAppStore.setState({
    token: 'tok',
    username: 'ann',
    mt5Connected: false,
    settings: { ...defaultSettings, mt5Path: '/opt/terminal' },
  });
});

describe('the terminal tag follows the saved folder', () => {
  it.each([
    ['a terminal answers', () => ({ connected: true, terminal_type: 'MT5', mode: 'portable' }), false, '已连接'],
    ['no terminal there', () => ({ connected: false }), true, '未连接'],
    ['the check fails', () => Promise.reject('MT安装路径不存在'), true, '未连接'],
  ])('the layout checks the saved folder when it shows: %s', async (_case, reply, before, shown) => {
    const bridge = installMockBridge({ check_mt5_connection: reply });
    useAppStore.setState({ mt5Connected: before });
    renderRoutes(routes, '/no/such/path');
    await waitFor(() => expect(screen.getByText(`MT5 ${shown}`)).toBeInTheDocument());
    expect(bridge.callsOf('check_mt5_connection')).toEqual([{ mt5Path: '/opt/terminal' }]);
    expect(useAppStore.getState().mt5Connected).toBe(shown === '已连接');
  });

  it('no saved folder is not connected, without asking the terminal', async () => {
    const bridge = installMockBridge({ check_mt5_connection: () => ({ connected: true }) });
    useAppStore.setState({ mt5Connected: true, settings: { ...defaultSettings } });
    await refreshTerminalStatus();
    expect(useAppStore.getState().mt5Connected).toBe(false);
    expect(bridge.callsOf('check_mt5_connection')).toEqual([]);
  });

  it('a saved folder that changes is checked again, and the older answer is dropped', async () => {
    const first = deferred<{ connected: boolean }>();
    const bridge = installMockBridge({
      check_mt5_connection: (args) => (args.mt5Path === '/opt/terminal' ? first.promise : { connected: false }),
    });
    const older = refreshTerminalStatus();
    useAppStore.getState().updateSettings({ mt5Path: '/elsewhere' });
    await refreshTerminalStatus();
    first.resolve({ connected: true });
    await older;
    expect(bridge.callsOf('check_mt5_connection').map((a) => a.mt5Path)).toEqual(['/opt/terminal', '/elsewhere']);
    expect(useAppStore.getState().mt5Connected).toBe(false);
  });

  it('a sign-out while the check runs keeps the flag cleared', async () => {
    const reply = deferred<{ connected: boolean }>();
    installMockBridge({ check_mt5_connection: () => reply.promise });
    const check = refreshTerminalStatus();
    useAppStore.getState().clearSession();
    reply.resolve({ connected: true });
    await check;
    expect(useAppStore.getState().mt5Connected).toBe(false);
  });
});
