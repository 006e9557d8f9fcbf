import { fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient } from '../../lib/api/client';
import { toast } from '../../lib/feedback';
import { defaultSettings, STORE_KEY, useAppStore } from '../../lib/store';
import { installFakeFetch, jsonReply } from '../../testing/fakeFetch';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { renderPage } from '../../testing/render';
import { SettingsPage } from './SettingsPage';

// The native protection stand-in: reversible, and plainly not the clear text.
const seal = (text: string) => `P1:${btoa(text)}`;
const open = (text: string) => {
  if (!text.startsWith('P1:')) throw 'not a protected text';
  return atob(text.slice(3));
};

let table: Record<string, string>;
let bridge: MockBridge;

function install(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  bridge = installMockBridge({
    local_get_setting: ({ key }) => table[key as string] ?? null,
    local_set_setting: ({ key, value }) => {
      table[key as string] = value as string;
      return null;
    },
    protect_secret: ({ text }) => seal(text as string),
    unprotect_secret: ({ text }) => open(text as string),
    ...extra,
  });
}

beforeEach(() => {
  table = {};
  useAppStore.setState({ token: 'T', settings: { ...defaultSettings }, mt5Connected: false });
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('SettingsPage', () => {
  it('reads the saved settings back after a restart, the password masked, and Save keeps it protected', async () => {
    table = {
      mt5_path: '/home/u/mt5',
      api_url: 'http://cloud.example:8000',
      mt5_login: '5551234',
      mt5_password: seal('s3cret-pass'),
      mt5_server: 'Demo-1',
    };
    install();
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    const password = (await screen.findByTestId('mt5-password')) as HTMLInputElement;
    await waitFor(() => expect(password.value).toBe('s3cret-pass'));
    expect(password.type).toBe('password');
    expect(useAppStore.getState().settings).toMatchObject({
      mt5Path: '/home/u/mt5',
      apiUrl: 'http://cloud.example:8000',
      wsUrl: defaultSettings.wsUrl,
      mt5Password: 's3cret-pass',
    });

    await user.click(screen.getByTestId('save-settings'));
    await screen.findByText('设置已保存');
    expect(table.mt5_password).toBe(seal('s3cret-pass'));
    expect(JSON.stringify(table)).not.toContain('s3cret-pass');
    expect(window.localStorage.getItem(STORE_KEY) ?? '').not.toContain('s3cret-pass');
    expect(bridge.callsOf('local_set_setting').map((a) => a.key)).toEqual([
      'mt5_path',
      'api_url',
      'ws_url',
      'default_llm',
      'mt5_login',
      'mt5_password',
      'mt5_server',
    ]);
  });

  it('says which settings were not saved instead of success', async () => {
    install({
      local_set_setting: ({ key, value }) => {
        if (key === 'mt5_password') throw 'no key store available';
        table[key as string] = value as string;
        return null;
      },
    });
    const success = vi.spyOn(toast, 'success');
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    fireEvent.change(await screen.findByTestId('mt5-path'), { target: { value: '/opt/t' } });
    fireEvent.change(screen.getByTestId('mt5-password'), { target: { value: 'abc' } });
    await user.click(screen.getByTestId('save-account'));
    await screen.findByText(/mt5_password/);
    expect(success).not.toHaveBeenCalled();
    expect(table.mt5_server).toBe('');
  });

  it('refuses Save without a terminal folder', async () => {
    install();
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    await user.click(await screen.findByTestId('save-account'));
    await screen.findByText('请输入MT5安装路径');
    expect(bridge.callsOf('local_set_setting')).toEqual([]);
  });

  it('restores the real defaults into the form and the store', async () => {
    table = { api_url: 'http://elsewhere:1', mt5_login: '9' };
    install();
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    const api = (await screen.findByTestId('api-url')) as HTMLInputElement;
    await waitFor(() => expect(api.value).toBe('http://elsewhere:1'));
    await user.click(screen.getByTestId('reset-settings'));
    expect(api.value).toBe(defaultSettings.apiUrl);
    expect((screen.getByTestId('mt5-login') as HTMLInputElement).value).toBe('');
    expect(useAppStore.getState().settings).toMatchObject({ apiUrl: defaultSettings.apiUrl, mt5Login: '' });
  });

  it.each([
    [{ connected: true, terminal_type: 'MT4', mode: 'standard' }, 'MT4连接成功 (标准模式)', true],
    [{ connected: false }, 'MT5连接失败', false],
  ])('connection test %o', async (reply, text, connected) => {
    install({ check_mt5_connection: () => reply });
    useAppStore.setState({ settings: { ...defaultSettings, mt5Path: '/saved/path' } });
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    fireEvent.change(await screen.findByTestId('mt5-path'), { target: { value: '/unsaved/edit' } });
    await user.click(screen.getByTestId('check-connection'));
    await screen.findByText(text);
    // The folder in the field is tested, not the saved one.
    expect(bridge.callsOf('check_mt5_connection')).toEqual([{ mt5Path: '/unsaved/edit' }]);
    expect(useAppStore.getState().mt5Connected).toBe(connected);
  });

  it('a failing connection check clears the flag', async () => {
    install({ check_mt5_connection: () => Promise.reject('MT路径不存在: /no/such') });
    useAppStore.setState({ mt5Connected: true });
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    fireEvent.change(await screen.findByTestId('mt5-path'), { target: { value: '/no/such' } });
    await user.click(await screen.findByTestId('check-connection'));
    // The reason is shown, not only that the check failed.
    await screen.findByText('MT5连接检查失败: MT路径不存在: /no/such');
    expect(useAppStore.getState().mt5Connected).toBe(false);
  });

  it.each([
    ['api-url', 'localhost:8000', '地址须以 http:// 或 https:// 开头并含主机名，如 http://host:8000'],
    ['api-url', 'not a url', '地址无效，应形如 http://host:8000'],
    ['ws-url', 'http://host:8002/ws', '地址须以 ws:// 或 wss:// 开头并含主机名，如 ws://host:8002/ws'],
  ])('refuses the address %s = %s and saves nothing', async (field, value, message) => {
    install();
    useAppStore.setState({ settings: { ...defaultSettings, mt5Path: '/saved/path' } });
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    fireEvent.change(await screen.findByTestId(field), { target: { value } });
    await user.click(screen.getByTestId('save-settings'));
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(bridge.callsOf('local_set_setting')).toEqual([]);
    expect(useAppStore.getState().settings.apiUrl).toBe(defaultSettings.apiUrl);
  });

  it('the folder picker fills the field without saving', async () => {
    install({ open_folder_dialog: () => '/picked/folder' });
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    await user.click(await screen.findByTestId('pick-folder'));
    await waitFor(() => expect((screen.getByTestId('mt5-path') as HTMLInputElement).value).toBe('/picked/folder'));
    expect(bridge.callsOf('open_folder_dialog')).toEqual([{ title: '选择MT5安装目录' }]);
    expect(bridge.callsOf('local_set_setting')).toEqual([]);
    expect(useAppStore.getState().settings.mt5Path).toBe('');
  });
});

describe('password change', () => {
  async function submit(newPassword: string, confirm: string) {
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    fireEvent.change(await screen.findByTestId('current-password'), { target: { value: 'oldpass12' } });
    fireEvent.change(screen.getByTestId('new-password'), { target: { value: newPassword } });
    fireEvent.change(screen.getByTestId('confirm-password'), { target: { value: confirm } });
    await user.click(screen.getByTestId('change-password'));
  }

  it.each([
    ['a 7-character password', 'abcd123', 'abcd123', '新密码须为8-128位，且同时含字母和数字'],
    ['letters only', 'abcdefgh', 'abcdefgh', '新密码须为8-128位，且同时含字母和数字'],
    ['a confirmation that differs', 'abcd1234', 'abcd1235', '两次密码输入不一致'],
  ])('refuses %s before any request', async (_n, pw, confirm, text) => {
    install();
    const { calls } = installFakeFetch(() => jsonReply({ code: 200 }));
    await submit(pw, confirm);
    await screen.findByText(text);
    expect(calls).toEqual([]);
  });

  it.each([
    [{ status: 400, json: { detail: '当前密码错误' } }, '当前密码错误'],
    [{ status: 400, json: { code: 1002, detail: 'current password is wrong' } }, '当前密码错误'],
    // Another failure says what the server said, in the page language when its code is known.
    [{ status: 400, json: { code: 1006, detail: 'password needs letters and digits' } }, '密码修改失败: 密码须为8-128位，且同时含字母和数字'],
    [{ status: 400, json: { detail: 'new password too weak' } }, '密码修改失败: new password too weak'],
  ])('maps the failure %o', async (reply, toastText) => {
    install();
    installFakeFetch(() => reply);
    apiClient.setToken('T', null);
    await submit('abcd1234', 'abcd1234');
    await screen.findByText(toastText);
  });

  it('sends the old and new password and empties the form on success', async () => {
    install();
    const { calls } = installFakeFetch(() => jsonReply({ code: 200, data: null }));
    apiClient.setToken('T', null);
    await submit('abcd1234', 'abcd1234');
    await screen.findByText('密码修改成功');
    expect(calls[0]).toMatchObject({ method: 'POST', body: { old_password: 'oldpass12', new_password: 'abcd1234' } });
    await waitFor(() => expect((screen.getByTestId('current-password') as HTMLInputElement).value).toBe(''));
  });
});

describe('clear account', () => {
  it('empties the three fields in the form, the store and the table', async () => {
    table = { mt5_login: '77', mt5_password: seal('pw'), mt5_server: 'S', mt5_path: '/p' };
    install();
    const user = userEvent.setup();
    renderPage(<SettingsPage />, '/settings');
    const login = (await screen.findByTestId('mt5-login')) as HTMLInputElement;
    await waitFor(() => expect(login.value).toBe('77'));
    await user.click(screen.getByTestId('clear-account'));
    await screen.findByText('账户信息已清除');
    expect(login.value).toBe('');
    expect(table).toEqual({ mt5_login: '', mt5_password: '', mt5_server: '', mt5_path: '/p' });
    expect(useAppStore.getState().settings).toMatchObject({ mt5Login: '', mt5Password: '', mt5Server: '', mt5Path: '/p' });
  });
});
