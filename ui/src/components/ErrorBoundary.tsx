// The error screen: a rendering error anywhere below the boundary (or in a route, which the
// router catches first and hands to `RouteError`) shows it until the page is reloaded.
import { Button, Result } from 'antd';
import { Component, useEffect, type ErrorInfo, type ReactNode } from 'react';
import { useRouteError } from 'react-router-dom';

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return '';
}

export function ErrorScreen({ error }: { error: unknown }) {
  return (
    <div className="full-screen-center">
      <Result
        status="error"
        title="应用出现错误"
        subTitle={errorMessage(error) || '未知错误'}
        extra={
          <Button type="primary" onClick={() => window.location.reload()}>
            重新加载
          </Button>
        }
      />
    </div>
  );
}

interface State {
  error: unknown;
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('Application error:', error, info.componentStack);
  }

  render() {
    return this.state.failed ? <ErrorScreen error={this.state.error} /> : this.props.children;
  }
}

/** The router's error element: the same screen for an error thrown while rendering a route. */
export function RouteError() {
  const error = useRouteError();
  useEffect(() => {
    console.error('Application error:', error);
  }, [error]);
  return <ErrorScreen error={error} />;
}
