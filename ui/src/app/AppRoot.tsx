// The root of the pages: theme provider, language, error boundary and the router.
import { App as AntApp, ConfigProvider } from 'antd';
import { useEffect, useMemo } from 'react';
import { createBrowserRouter, RouterProvider } from 'react-router-dom';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { setFeedbackApis } from '../lib/feedback';
import { LanguageProvider } from '../lib/i18n';
import { useAppStore } from '../lib/store';
import { routes } from './routes';
import { componentTheme } from './theme';

/** Hands the themed toast and notification instances to the shared feedback helpers. */
function FeedbackHost() {
  const { message, notification } = AntApp.useApp();
  useEffect(() => {
    setFeedbackApis(message, notification);
    return () => setFeedbackApis(null, null);
  }, [message, notification]);
  return null;
}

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
