// The login guard: children only with a token in the store, else /login.
import type { ReactNode } from 'react';
import { Navigate } from 'react-router-dom';
import { useAppStore } from '../lib/store';

export function RequireAuth({ children }: { children: ReactNode }) {
  const token = useAppStore((s) => s.token);
  if (!token) return <Navigate to="/login" replace />;
  return <>{children}</>;
}
