// Renders pages for tests the way the app does (theme provider, App context, language, router
// in memory at a chosen address).
import { render } from '@testing-library/react';
import { StyleProvider } from '@ant-design/cssinjs';
import { App as AntApp, ConfigProvider } from 'antd';
import type { ReactElement } from 'react';
import { createMemoryRouter, RouterProvider, type RouteObject } from 'react-router-dom';
import { FeedbackHost } from '../components/FeedbackHost';
import { LanguageProvider } from '../lib/i18n';

const styleSink = document.createElement('div');

/** Renders `routes` at `path`; returns the router to read or change the address. */
export function renderRoutes(routes: RouteObject[], path = '/') {
  const router = createMemoryRouter(routes, { initialEntries: [path] });
  const view = render(
    // The library's generated style rules go into a detached element: jsdom then leaves them
    // out of every style computation, which otherwise dominates the run time. No motion either.
    <StyleProvider container={styleSink}>
      <ConfigProvider theme={{ token: { motion: false } }}>
        <AntApp>
          <FeedbackHost />
          <LanguageProvider>
            <RouterProvider router={router} />
          </LanguageProvider>
        </AntApp>
      </ConfigProvider>
    </StyleProvider>,
  );
  return { ...view, router };
}

/** Renders one element at `path` (with a catch-all so navigation away is visible). */
export function renderPage(element: ReactElement, path = '/', otherPaths: string[] = []) {
  const routes: RouteObject[] = [
    { path, element },
    ...otherPaths.map((p) => ({ path: p, element: <div data-testid={`at:${p}`} /> })),
  ];
  return renderRoutes(routes, path);
}
