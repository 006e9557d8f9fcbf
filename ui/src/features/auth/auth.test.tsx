import { fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiClient, LOGIN_EXPIRED_FLAG } from '../../lib/api/client';
import { defaultSettings, useAppStore } from '../../lib/store';
import { syncService } from '../../lib/sync/SyncService';
import { installFakeFetch, jsonReply, type Route } from '../../testing/fakeFetch';
import { FakeWebSocket } from '../../testing/fakeWebSocket';
import { installMockBridge } from '../../testing/mockBridge';
import { renderPage } from '../../testing/render';
import { ForgotPasswordPage } from './ForgotPasswordPage';
import { LoginPage } from './LoginPage';
import { RegisterPage } from './RegisterPage';
import { cloudSocket } from '../../lib/api/socket';

const BASE = 'http://localhost:8000/api/v1';

beforeEach(() => {
  installMockBridge();
  FakeWebSocket.install();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  useAppStore.setState({ token: null, refreshToken: null, username: null, settings: { ...defaultSettings } });
  apiClient.setToken(null, null);
});

afterEach(() => {
  cloudSocket.disconnect();
  syncService.stopAutoSync();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// Typing goes through change events: key-by-key typing into the library's inputs is slow in jsdom.
const user = {
  type: async (element: HTMLElement, text: string) => {
    fireEvent.change(element, { target: { value: text } });
  },
  clear: async (element: HTMLElement) => {
    fireEvent.change(element, { target: { value: '' } });
  },
  click: async (element: HTMLElement) => {
    fireEvent.click(element);
  },
};

async function fillLogin(name = 'ann', password = 'secret123') {
  await user.type(screen.getByPlaceholderText('用户名'), name);
  await user.type(screen.getByPlaceholderText('密码'), password);
  await user.click(screen.getByRole('button', { name: /登\s*录/ }));
}

describe('LoginPage', () => {
  it('stores the tokens, connects, starts the synchronisation and goes to the dashboard', async () => {
    const { calls } = installFakeFetch(() => jsonReply({ code: 200, data: { access_token: 'A', refresh_token: 'R', username: 'Ann' } }));
    const start = vi.spyOn(syncService, 'startAutoSync');
    const download = vi.spyOn(syncService, 'syncFromCloud');
    const { router } = renderPage(<LoginPage />, '/login', ['/dashboard']);
    await fillLogin();
    await waitFor(() => expect(router.state.location.pathname).toBe('/dashboard'));
    expect(calls[0]).toMatchObject({ url: `${BASE}/auth/login`, body: { username: 'ann', password: 'secret123' } });
    const s = useAppStore.getState();
    expect([s.token, s.refreshToken, s.username]).toEqual(['A', 'R', 'Ann']);
    expect([apiClient.token, apiClient.refreshToken]).toEqual(['A', 'R']);
    expect(FakeWebSocket.last().url).toBe('ws://localhost:8002/ws?token=A');
    expect(start).toHaveBeenCalledWith(60_000);
    expect(download).toHaveBeenCalledTimes(1);
  });

  it('a reply without refresh token or user name stores null and the typed name', async () => {
    installFakeFetch(() => jsonReply({ code: 200, data: { access_token: 'A' } }));
    const { router } = renderPage(<LoginPage />, '/login', ['/dashboard']);
    await fillLogin('bob');
    await waitFor(() => expect(router.state.location.pathname).toBe('/dashboard'));
    expect(useAppStore.getState().refreshToken).toBeNull();
    expect(useAppStore.getState().username).toBe('bob');
  });

  it.each<[string, Route, string]>([
    ['a reply without token shows its message', () => jsonReply({ code: 200, message: '账号已停用', data: {} }), '账号已停用'],
    ['a wrong password (even as 401) shows the server text', () => ({ status: 401, json: { detail: '用户名或密码错误' } }), '用户名或密码错误'],
    ['a refused request shows its text', () => ({ status: 429, json: { detail: '尝试过多，请稍后再试' } }), '尝试过多，请稍后再试'],
    // The server's English text is replaced by the page language's, chosen by its code.
    ['wrong credentials by code', () => ({ status: 400, json: { code: 1001, detail: 'incorrect username or password' } }), '用户名或密码错误'],
  ])('%s and stays', async (_name, route, text) => {
    installFakeFetch(route);
    const { router } = renderPage(<LoginPage />, '/login', ['/dashboard']);
    await fillLogin();
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(router.state.location.pathname).toBe('/login');
    expect(useAppStore.getState().token).toBeNull();
  });

  it('the button is busy while the request runs, so a second click sends nothing', async () => {
    let answer: (v: Response) => void = () => undefined;
    const fetchMock = vi.fn(() => new Promise<Response>((resolve) => (answer = resolve)));
    vi.stubGlobal('fetch', fetchMock);
    renderPage(<LoginPage />, '/login', ['/dashboard']);
    await fillLogin();
    const button = screen.getByRole('button', { name: /登\s*录/ });
    await waitFor(() => expect(button).toHaveClass('ant-btn-loading'));
    await user.click(button);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    answer(new Response(JSON.stringify({ code: 200, data: {} })));
    await waitFor(() => expect(button).not.toHaveClass('ant-btn-loading'));
  });

  it('after the expired-login path the reloaded page says why', async () => {
    window.sessionStorage.setItem(LOGIN_EXPIRED_FLAG, '1');
    // A fresh page: the notice is decided once per page load.
    vi.resetModules();
    const fresh = await import('./LoginPage');
    renderPage(<fresh.LoginPage />, '/login');
    expect(await screen.findByTestId('login-expired')).toHaveTextContent('登录已过期，请重新登录');
    expect(window.sessionStorage.getItem(LOGIN_EXPIRED_FLAG)).toBeNull();
  });

  it('empty fields are refused by the form and nothing is sent', async () => {
    const { calls } = installFakeFetch(() => jsonReply({}));
    renderPage(<LoginPage />, '/login');
    await user.click(screen.getByRole('button', { name: /登\s*录/ }));
    expect(await screen.findAllByText('用户名')).not.toHaveLength(0);
    expect(calls).toHaveLength(0);
  });
});

describe('RegisterPage', () => {
  async function fill(password: string, confirm = password) {
    await user.type(screen.getByPlaceholderText('用户名'), 'ann');
    await user.type(screen.getByPlaceholderText('邮箱'), 'ann@example.com');
    await user.type(screen.getByPlaceholderText('密码'), password);
    await user.type(screen.getByPlaceholderText('确认密码'), confirm);
    await user.click(screen.getByRole('button', { name: /注\s*册/ }));
  }

  it('registers and goes to /login', async () => {
    const { calls } = installFakeFetch(() => jsonReply({ code: 200, data: { id: 1 } }));
    const { router } = renderPage(<RegisterPage />, '/register', ['/login']);
    await fill('abc12345');
    await waitFor(() => expect(router.state.location.pathname).toBe('/login'));
    expect(calls[0].body).toEqual({ username: 'ann', email: 'ann@example.com', password: 'abc12345' });
    expect(useAppStore.getState().token).toBeNull();
  });

  it.each([
    ['a one-character password', 'a', 'a', '密码至少8位，含字母和数字'],
    ['digits only', '12345678', '12345678', '密码至少8位，含字母和数字'],
    ['letters only', 'abcdefgh', 'abcdefgh', '密码至少8位，含字母和数字'],
    ['a different confirmation', 'abc12345', 'abc12346', '两次密码输入不一致'],
  ])('refuses %s and sends nothing', async (_name, password, confirm, message) => {
    const { calls } = installFakeFetch(() => jsonReply({ code: 200 }));
    renderPage(<RegisterPage />, '/register', ['/login']);
    await fill(password, confirm);
    await waitFor(() => expect(screen.getAllByText(message).some((e) => e.closest('.ant-form-item-explain'))).toBe(true));
    expect(calls).toHaveLength(0);
  });

  it('a refusal by the server shows its message', async () => {
    installFakeFetch(() => ({ status: 409, json: { detail: '用户名已存在' } }));
    const { router } = renderPage(<RegisterPage />, '/register', ['/login']);
    await fill('abc12345');
    expect(await screen.findByText('用户名已存在')).toBeInTheDocument();
    expect(router.state.location.pathname).toBe('/register');
  });
});

describe('ForgotPasswordPage', () => {
  it('sends the code to the typed address, then resets with that address and the code', async () => {
    const { calls } = installFakeFetch(() => jsonReply({ code: 200 }));
    const { router } = renderPage(<ForgotPasswordPage />, '/forgot-password', ['/login']);
    await user.type(screen.getByPlaceholderText('注册时使用的邮箱'), 'ann@example.com');
    await user.click(screen.getByRole('button', { name: '发送验证码' }));
    await screen.findByPlaceholderText('邮箱收到的验证码');
    await user.type(screen.getByPlaceholderText('邮箱收到的验证码'), '123456');
    await user.type(screen.getByPlaceholderText('输入新密码'), 'newpass99');
    await user.type(screen.getByPlaceholderText('再次输入新密码'), 'newpass99');
    await user.click(screen.getByRole('button', { name: '重置密码' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/login'));
    expect(calls.map((c) => [c.url.slice(BASE.length), c.body])).toEqual([
      ['/auth/forgot-password', { email: 'ann@example.com' }],
      ['/auth/reset-password', { email: 'ann@example.com', code: '123456', new_password: 'newpass99' }],
    ]);
  });

  it.each([
    ['not-an-address', '请输入有效邮箱'],
    ['', '请输入邮箱'],
  ])('step 0 refuses %j and sends nothing', async (email, message) => {
    const { calls } = installFakeFetch(() => jsonReply({ code: 200 }));
    renderPage(<ForgotPasswordPage />, '/forgot-password');
    if (email) await user.type(screen.getByPlaceholderText('注册时使用的邮箱'), email);
    await user.click(screen.getByRole('button', { name: '发送验证码' }));
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(calls).toHaveLength(0);
  });

  it('step 1 refuses a short password and a wrong code is reported', async () => {
    const { calls } = installFakeFetch((call) =>
      call.url.endsWith('/auth/forgot-password') ? jsonReply({ code: 200 }) : { status: 400, json: { detail: '验证码无效或已过期' } },
    );
    renderPage(<ForgotPasswordPage />, '/forgot-password', ['/login']);
    await user.type(screen.getByPlaceholderText('注册时使用的邮箱'), 'ann@example.com');
    await user.click(screen.getByRole('button', { name: '发送验证码' }));
    await user.type(await screen.findByPlaceholderText('邮箱收到的验证码'), '000000');
    await user.type(screen.getByPlaceholderText('输入新密码'), 'ab1');
    await user.type(screen.getByPlaceholderText('再次输入新密码'), 'ab1');
    await user.click(screen.getByRole('button', { name: '重置密码' }));
    expect(await screen.findByText('密码至少8位，含字母和数字')).toBeInTheDocument();
    expect(calls).toHaveLength(1);
    await user.clear(screen.getByPlaceholderText('输入新密码'));
    await user.clear(screen.getByPlaceholderText('再次输入新密码'));
    await user.type(screen.getByPlaceholderText('输入新密码'), 'abcd1234');
    await user.type(screen.getByPlaceholderText('再次输入新密码'), 'abcd1234');
    await user.click(screen.getByRole('button', { name: '重置密码' }));
    expect(await screen.findByText('验证码无效或已过期')).toBeInTheDocument();
  });
});

describe('the sign-in pages\' language choice', () => {
  it('switches the page to English and remembers it', async () => {
    renderPage(<LoginPage />, '/login');
    expect(await screen.findByText('忘记密码')).toBeInTheDocument();
    fireEvent.click(screen.getByTestId('auth-language'));
    expect(await screen.findByText('Forgot Password')).toBeInTheDocument();
    expect(window.localStorage.getItem('quorvex-lang')).toBe('en');
    fireEvent.click(screen.getByTestId('auth-language'));
    expect(await screen.findByText('忘记密码')).toBeInTheDocument();
    window.localStorage.removeItem('quorvex-lang');
  });
});
