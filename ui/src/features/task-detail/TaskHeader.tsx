// The run monitor's head line: back to the list, the task's name (cut to the width, whole on
// hover) and its status, run and synchronisation tags.
import { ArrowLeftOutlined } from '@ant-design/icons';
import { Button, Tag, Typography } from 'antd';
import { useNavigate } from 'react-router-dom';
import { useLanguage, type LanguageTable } from '../../lib/i18n';
import type { LocalTask } from '../../lib/types';
import { statusTag } from '../dashboard/stats';

/** The stored status, or "stopping" while a stop waits for the run to end. */
export function RunStatusTag({ status, stopping = false, t }: { status: string; stopping?: boolean; t: LanguageTable }) {
  const look = stopping
    ? { color: 'warning', text: t.optimization.stopping }
    : status === 'paused'
      ? { color: 'warning', text: t.optimization.paused }
      : statusTag(status, t.dashboard.runningTasks, t.dashboard.completedTasks);
  return (
    <Tag color={look.color} data-testid="status-tag">
      {look.text}
    </Tag>
  );
}

export function TaskHeader({ task, optimizing, stopping }: { task: LocalTask; optimizing: boolean; stopping: boolean }) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  return (
    <div className="task-header" style={{ display: 'flex', alignItems: 'center', gap: 8, marginBottom: 12, minWidth: 0 }}>
      <Button
        icon={<ArrowLeftOutlined />}
        onClick={() => navigate('/optimization')}
        aria-label={t.optimization.title}
        style={{ flex: 'none' }}
      />
      <Typography.Title
        level={4}
        style={{ margin: 0, minWidth: 0, flex: '0 1 auto' }}
        ellipsis={{ tooltip: task.name }}
        data-testid="task-name"
      >
        {task.name}
      </Typography.Title>
      <span style={{ flex: 'none', display: 'inline-flex', gap: 4 }}>
        <RunStatusTag status={task.status} stopping={stopping} t={t} />
        {optimizing && <Tag color="processing">Optimizing</Tag>}
        {task.sync_status === 'local' && <Tag>{t.backtest.local}</Tag>}
      </span>
    </div>
  );
}
