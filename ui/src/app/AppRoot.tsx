// The root of the pages: language, theme provider (with Ant Design's own texts in the page
// language), error boundary and the router.
import { App as AntApp, ConfigProvider } from 'antd';
import enUS from 'antd/locale/en_US';
import zhCN from 'antd/locale/zh_CN';
import dayjs from 'dayjs';
import 'dayjs/locale/zh-cn';
import { useMemo } from 'react';
import { createBrowserRouter, RouterProvider } from 'react-router-dom';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { FeedbackHost } from '../components/FeedbackHost';
import { LanguageProvider, useLanguage } from '../lib/i18n';
// Installs the full sign-out on the cloud client's expired-login path.
import '../lib/session';
import { useAppStore } from '../lib/store';
import { routes } from './routes';
import { componentTheme } from './theme';

const router = createBrowserRouter(routes);

function ThemedApp() {
  const theme = useAppStore((s) => s.theme);
  const { lang } = useLanguage();
  const config = useMemo(() => componentTheme(theme), [theme]);
  // Date pickers take their month and day names from dayjs.
  dayjs.locale(lang === 'zh' ? 'zh-cn' : 'en');
  return (
    <ConfigProvider theme={config} locale={lang === 'zh' ? zhCN : enUS}>
      <AntApp className="app-root">
        <FeedbackHost />
        <ErrorBoundary>
          <RouterProvider router={router} />
        </ErrorBoundary>
      </AntApp>
    </ConfigProvider>
  );
}

export function AppRoot() {
  return (
    <LanguageProvider>
      <ThemedApp />
    </LanguageProvider>
  );
}
