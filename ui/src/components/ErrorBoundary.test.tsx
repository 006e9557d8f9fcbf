import { render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderRoutes } from '../testing/render';
import { ErrorBoundary, RouteError } from './ErrorBoundary';

function Boom({ text }: { text: string }): JSX.Element {
  throw new Error(text);
}

afterEach(() => vi.restoreAllMocks());

describe('error screen', () => {
  it('the boundary shows the error and logs it', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <ErrorBoundary>
        <Boom text="render failed" />
      </ErrorBoundary>,
    );
    expect(screen.getByText('应用出现错误')).toBeInTheDocument();
    expect(screen.getByText('render failed')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /重新加载/ })).toBeInTheDocument();
    expect(log.mock.calls.some((c) => c[0] === 'Application error:')).toBe(true);
  });

  it('a route that throws shows the same screen, with the fallback text for an empty message', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    renderRoutes([{ path: '/', element: <Boom text="" />, errorElement: <RouteError /> }]);
    expect(await screen.findByText('应用出现错误')).toBeInTheDocument();
    expect(screen.getByText('未知错误')).toBeInTheDocument();
    expect(log.mock.calls.some((c) => c[0] === 'Application error:')).toBe(true);
  });
});
