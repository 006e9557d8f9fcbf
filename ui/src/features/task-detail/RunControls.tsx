// The run's controls and the task's actions: Start, Pause, Resume, Stop, Retry, the file actions
// on the best parameters, the AI analysis and Delete.
import { Button, Popconfirm, Space, Tooltip } from 'antd';
import { useLanguage } from '../../lib/i18n';
import type { LocalTask } from '../../lib/types';
import type { RunControl } from './useRunControl';
import type { TaskFiles } from './useTaskFiles';

export interface RunControlsProps {
  task: LocalTask;
  run: RunControl;
  files: TaskFiles;
  completed: boolean;
  hasBest: boolean;
  hasResults: boolean;
}

export function RunControls({ task, run, files, completed, hasBest, hasResults }: RunControlsProps) {
  const { t } = useLanguage();
  const { busy, guard, optimizing, paused, runState, stopping } = run;
  const status = task.status;
  const running = status === 'running' || optimizing;
  const orphanPaused = status === 'paused' && runState === 'none' && !optimizing;
  const held = busy !== null;

  return (
    <Space style={{ marginBottom: 12, display: 'flex' }} wrap>
      {(status === 'pending' || orphanPaused) && (
        <Button type="primary" loading={busy === 'start'} disabled={held} onClick={guard('start', run.start)} data-testid="start">
          {t.optimization.start}
        </Button>
      )}
      {(running || runState === 'live') && !paused && !stopping && (
        <Button loading={busy === 'pause'} disabled={held} onClick={guard('pause', run.pause)} data-testid="pause">
          {t.optimization.pause}
        </Button>
      )}
      {paused && !stopping && (
        <Button loading={busy === 'resume'} disabled={held} onClick={guard('resume', run.resume)} data-testid="resume">
          {t.optimization.resume}
        </Button>
      )}
      {(running || runState === 'live') && (
        <Popconfirm
          title={t.optimization.confirmStop}
          onConfirm={guard('stop', run.stop)}
          okText={t.common.confirm}
          cancelText={t.common.cancel}
          disabled={held || stopping}
        >
          <Button danger loading={busy === 'stop' || stopping} disabled={held || stopping} data-testid="stop">
            {stopping ? t.optimization.stopping : t.optimization.stop}
          </Button>
        </Popconfirm>
      )}
      {(status === 'failed' || status === 'cancelled') && !optimizing && (
        <Button loading={busy === 'retry'} disabled={held} onClick={guard('retry', run.retry)} data-testid="retry">
          {t.optimization.retry}
        </Button>
      )}
      {completed && hasBest && (
        <>
          <Tooltip title={t.optimization.applyParamsDesc}>
            <Button onClick={() => void files.applyParams()} data-testid="apply-params">
              {t.optimization.applyParams}
            </Button>
          </Tooltip>
          <Tooltip title={t.optimization.downloadSetDesc}>
            <Button onClick={() => void files.downloadSet()} data-testid="download-set">
              {t.optimization.downloadSet}
            </Button>
          </Tooltip>
          <Tooltip title={t.optimization.exportPackageDesc}>
            <Button onClick={() => void files.exportPackage()} data-testid="export-package">
              {t.optimization.exportPackage}
            </Button>
          </Tooltip>
        </>
      )}
      {status === 'completed' && hasResults && (
        <Tooltip title={t.ai.suggestion}>
          <Button loading={files.aiBusy} onClick={() => void files.analyse()} data-testid="ai-analyze">
            {t.ai.analyze}
          </Button>
        </Tooltip>
      )}
      <Popconfirm
        title={t.optimization.confirmDelete}
        onConfirm={guard('delete', run.remove)}
        okText={t.common.confirm}
        cancelText={t.common.cancel}
      >
        <Button danger loading={busy === 'delete'} data-testid="delete">
          {t.optimization.delete}
        </Button>
      </Popconfirm>
    </Space>
  );
}
