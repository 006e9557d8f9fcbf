// The routes of the pages (browser history).
//
// Where pages go: each feature adds its route as ONE line in the `pageRoutes` list below (a path
// relative to "/" and the loader of its module under `src/features/<name>`). The guard, the
// layout, the index redirect and the 404 route stay as they are.
//
// Only the sign-in pages are in the first script: every other page, the layout and what they
// use (the charts library among it) load when first shown, so the sign-in page paints early.
import { lazy, Suspense, type ComponentType } from 'react';
import { Navigate, type RouteObject } from 'react-router-dom';
import { RouteError } from '../components/ErrorBoundary';
import { ForgotPasswordPage } from '../features/auth/ForgotPasswordPage';
import { LoginPage } from '../features/auth/LoginPage';
import { RegisterPage } from '../features/auth/RegisterPage';
import { RequireAuth } from './RequireAuth';

type PageModule = Promise<Record<string, unknown>>;

/** A route's lazily loaded page: the module's export named `name`. */
const page = (load: () => PageModule, name: string) => async () => ({ Component: (await load())[name] as ComponentType });

/** Pages inside the guarded layout: one line per page. */
const pageRoutes: RouteObject[] = [
  { path: 'optimization/create', lazy: page(() => import('../features/create-task/CreateTask'), 'CreateTask') },
  { path: 'optimization/:id', lazy: page(() => import('../features/task-detail/TaskDetail'), 'TaskDetail') },
  { path: 'backtest', lazy: page(() => import('../features/results/BacktestResults'), 'BacktestResults') },
  { path: 'analysis', lazy: page(() => import('../features/replicate/ReplicateEA'), 'ReplicateEA') },
  { path: 'dashboard', lazy: page(() => import('../features/dashboard/Dashboard'), 'Dashboard') },
  { path: 'optimization', lazy: page(() => import('../features/dashboard/TaskList'), 'TaskList') },
  { path: 'optimization/scheduled', lazy: page(() => import('../features/schedules/ScheduledTasks'), 'ScheduledTasks') },
  { path: 'templates/market', lazy: page(() => import('../features/market/StrategyMarket'), 'StrategyMarket') },
  { path: 'settings', lazy: page(() => import('../features/settings/SettingsPage'), 'SettingsPage') },
];

// Loaded only once the guard lets a signed-in user through.
const MainLayout = lazy(() => import('./layout/MainLayout').then((m) => ({ default: m.MainLayout })));
const NotFoundPage = page(() => import('../components/NotFoundPage'), 'NotFoundPage');

export const routes: RouteObject[] = [
  // The window opens the page document by its own name: that is the start, not a page.
  { path: '/index.html', element: <Navigate to="/" replace /> },
  { path: '/login', element: <LoginPage />, errorElement: <RouteError /> },
  { path: '/register', element: <RegisterPage />, errorElement: <RouteError /> },
  { path: '/forgot-password', element: <ForgotPasswordPage />, errorElement: <RouteError /> },
  {
    path: '/',
    errorElement: <RouteError />,
    element: (
      <RequireAuth>
        <Suspense fallback={null}>
          <MainLayout />
        </Suspense>
      </RequireAuth>
    ),
    children: [
      { index: true, element: <Navigate to="/dashboard" replace /> },
      ...pageRoutes,
      { path: '*', lazy: NotFoundPage },
    ],
  },
];
