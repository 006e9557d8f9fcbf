import { screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installMockBridge } from '../testing/mockBridge';
import { renderRoutes } from '../testing/render';
import { FakeWebSocket } from '../testing/fakeWebSocket';
import { defaultSettings, useAppStore } from '../lib/store';
import { routes } from './routes';

beforeEach(() => {
  installMockBridge();
  FakeWebSocket.install();
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  useAppStore.setState({ token: null, refreshToken: null, username: null, settings: { ...defaultSettings } });
});

describe('routes and the login guard', () => {
  it.each(['/', '/dashboard', '/settings', '/no/such/path'])('logged out, %s leads to /login', async (path) => {
    const { router } = renderRoutes(routes, path);
    await waitFor(() => expect(router.state.location.pathname).toBe('/login'));
    expect(await screen.findByText('QUORVEX')).toBeInTheDocument();
  });

  it.each(['/login', '/register', '/forgot-password'])('logged out, %s is reachable', async (path) => {
    const { router } = renderRoutes(routes, path);
    await screen.findByText(/Quorvex/i);
    expect(router.state.location.pathname).toBe(path);
  });

  it('logged in, / goes to /dashboard and an unknown path shows 404 in the layout', async () => {
    useAppStore.setState({ token: 'tok', username: 'ann' });
    const { router } = renderRoutes(routes, '/');
    await waitFor(() => expect(router.state.location.pathname).toBe('/dashboard'));
    await router.navigate('/no/such/path');
    expect(await screen.findByText('抱歉，您访问的页面不存在')).toBeInTheDocument();
    expect(screen.getByTestId('header-username')).toHaveTextContent('ann');
    expect(screen.getByText(/^Quorvex v1\.0\.0$/)).toBeInTheDocument();
  });

  it.each([
    ['a signed-in user', 'tok', '/dashboard'],
    ['a signed-out user', null, '/login'],
  ])('the page document\'s own path leads %s to the start page', async (_who, token, start) => {
    useAppStore.setState({ token, username: token ? 'ann' : null });
    const { router } = renderRoutes(routes, '/index.html');
    await waitFor(() => expect(router.state.location.pathname).toBe(start));
    expect(screen.queryByText('抱歉，您访问的页面不存在')).toBeNull();
  });

  it('the 404 page speaks the page language', async () => {
    localStorage.setItem('quorvex-lang', 'en');
    try {
      useAppStore.setState({ token: 'tok', username: 'ann' });
      renderRoutes(routes, '/no/such/path');
      expect(await screen.findByText('Sorry, the page you visited does not exist.')).toBeInTheDocument();
      expect(screen.getByRole('button', { name: 'Back Home' })).toBeInTheDocument();
    } finally {
      localStorage.removeItem('quorvex-lang');
    }
  });

  it('logout from the header clears the session and shows /login', async () => {
    vi.stubGlobal('fetch', vi.fn(() => Promise.resolve(new Response('{}'))));
    useAppStore.setState({ token: 'tok', username: 'ann' });
    const { router } = renderRoutes(routes, '/no/such');
    (await screen.findByText('退出登录')).click();
    await waitFor(() => expect(router.state.location.pathname).toBe('/login'));
    expect(useAppStore.getState().token).toBeNull();
    vi.unstubAllGlobals();
  });
});
