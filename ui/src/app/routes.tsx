// The routes of the pages (browser history).
//
// Where pages go: each feature adds its route as ONE line in the `pageRoutes` list below (a path
// relative to "/" and its element), importing its page from `src/features/<name>`. The guard,
// the layout, the index redirect and the 404 route stay as they are.
import type { ReactElement } from 'react';
import { Navigate, type RouteObject } from 'react-router-dom';
import { RouteError } from '../components/ErrorBoundary';
import { NotFoundPage } from '../components/NotFoundPage';
import { ForgotPasswordPage } from '../features/auth/ForgotPasswordPage';
import { LoginPage } from '../features/auth/LoginPage';
import { RegisterPage } from '../features/auth/RegisterPage';
import { MainLayout } from './layout/MainLayout';
import { RequireAuth } from './RequireAuth';
import { CreateTask } from '../features/create-task/CreateTask';
import { TaskDetail } from '../features/task-detail/TaskDetail';
import { BacktestResults } from '../features/results/BacktestResults';
import { ReplicateEA } from '../features/replicate/ReplicateEA';
import { Dashboard } from '../features/dashboard/Dashboard';
import { TaskList } from '../features/dashboard/TaskList';
import { StrategyMarket } from '../features/market/StrategyMarket';
import { ScheduledTasks } from '../features/schedules/ScheduledTasks';
import { SettingsPage } from '../features/settings/SettingsPage';

/** Pages inside the guarded layout: one line per page. */
const pageRoutes: { path: string; element: ReactElement }[] = [
  { path: 'optimization/create', element: <CreateTask /> },
  { path: 'optimization/:id', element: <TaskDetail /> },
  { path: 'backtest', element: <BacktestResults /> },
  { path: 'analysis', element: <ReplicateEA /> },
  { path: 'dashboard', element: <Dashboard /> },
  { path: 'optimization', element: <TaskList /> },
  { path: 'optimization/scheduled', element: <ScheduledTasks /> },
  { path: 'templates/market', element: <StrategyMarket /> },
  { path: 'settings', element: <SettingsPage /> },
];

export const routes: RouteObject[] = [
  { path: '/login', element: <LoginPage />, errorElement: <RouteError /> },
  { path: '/register', element: <RegisterPage />, errorElement: <RouteError /> },
  { path: '/forgot-password', element: <ForgotPasswordPage />, errorElement: <RouteError /> },
  {
    path: '/',
    errorElement: <RouteError />,
    element: (
      <RequireAuth>
        <MainLayout />
      </RequireAuth>
    ),
    children: [
      { index: true, element: <Navigate to="/dashboard" replace /> },
      ...pageRoutes,
      { path: '*', element: <NotFoundPage /> },
    ],
  },
];
