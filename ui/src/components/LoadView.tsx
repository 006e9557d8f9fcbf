// Shows a loaded value in the one way every page does: a spinner while it loads, the reason and
// a Retry button when it failed, the page's own empty text when there is nothing, else the page.
import { Button, Empty, Result, Spin } from 'antd';
import type { ReactNode } from 'react';
import { useLanguage } from '../lib/i18n';
import { loadFailureText, type Load } from '../lib/useLoad';

export interface LoadViewProps<T> {
  load: Load<T>;
  onRetry: () => void;
  /** True when the loaded value has nothing to show. */
  isEmpty?: (data: T) => boolean;
  /** The page's text for "nothing here"; the common one when not given. */
  emptyText?: ReactNode;
  children: (data: T) => ReactNode;
}

export function LoadFailure({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  const { t } = useLanguage();
  return (
    <div data-testid="load-failed">
      <Result
        status="warning"
        title={loadFailureText(error, t)}
        extra={
          <Button onClick={onRetry} data-testid="load-retry">
            {t.common.retry}
          </Button>
        }
      />
    </div>
  );
}

export function LoadView<T>({ load, onRetry, isEmpty, emptyText, children }: LoadViewProps<T>) {
  const { t } = useLanguage();
  if (load.status === 'failed') return <LoadFailure error={load.error} onRetry={onRetry} />;
  if (load.status === 'loading' && load.data === undefined) {
    return <Spin style={{ display: 'block', margin: '60px auto' }} />;
  }
  const data = load.data as T;
  if (isEmpty?.(data)) return <Empty description={emptyText ?? t.common.noData} />;
  return <Spin spinning={load.status === 'loading'}>{children(data)}</Spin>;
}
