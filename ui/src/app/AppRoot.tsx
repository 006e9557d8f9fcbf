// The root of the pages: theme provider, language, error boundary and the router.
import { App as AntApp, ConfigProvider } from 'antd';
import { useMemo } from 'react';
import { createBrowserRouter, RouterProvider } from 'react-router-dom';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { FeedbackHost } from '../components/FeedbackHost';
import { LanguageProvider } from '../lib/i18n';
// Installs the full sign-out on the cloud client's expired-login path.
import '../lib/session';
import { useAppStore } from '../lib/store';
import { routes } from './routes';
import { componentTheme } from './theme';

const router = createBrowserRouter(routes);

export function AppRoot() {
  const theme = useAppStore((s) => s.theme);
  const config = useMemo(() => componentTheme(theme), [theme]);
  return (
    <ConfigProvider theme={config}>
      <AntApp className="app-root">
        <FeedbackHost />
        <LanguageProvider>
          <ErrorBoundary>
            <RouterProvider router={router} />
          </ErrorBoundary>
        </LanguageProvider>
      </AntApp>
    </ConfigProvider>
  );
}
