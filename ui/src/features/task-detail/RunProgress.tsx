// The task's settings and its run's progress: status, progress bar, iteration and best profit.
import { Descriptions, Progress, Tag } from 'antd';
import { algorithmShortName } from '../../lib/algorithms';
import { useLanguage } from '../../lib/i18n';
import type { LocalTask } from '../../lib/types';
import { RunStatusTag } from './TaskHeader';

export interface RunProgressProps {
  task: LocalTask;
  /** A stop waits for the run to end. */
  stopping: boolean;
  progress: number;
  iterationText: string;
  bestProfit: number | null;
  green: string;
}

export function RunProgress({ task, stopping, progress, iterationText, bestProfit, green }: RunProgressProps) {
  const { t } = useLanguage();
  return (
    <Descriptions bordered size="small" column={2} style={{ marginBottom: 12 }}>
      <Descriptions.Item label={t.optimization.eaName}>{task.ea_name}</Descriptions.Item>
      <Descriptions.Item label={t.optimization.symbol}>{task.symbol}</Descriptions.Item>
      <Descriptions.Item label={t.optimization.timeframe}>{task.timeframe}</Descriptions.Item>
      <Descriptions.Item label={t.optimization.algorithm}>{algorithmShortName(task.optimization_algorithm)}</Descriptions.Item>
      <Descriptions.Item label={t.optimization.status}>
        <RunStatusTag status={task.status} stopping={stopping} t={t} />
      </Descriptions.Item>
      <Descriptions.Item label={t.optimization.progress}>
        <Progress percent={progress} size="small" data-testid="progress" />
      </Descriptions.Item>
      <Descriptions.Item label="Iteration">
        <span data-testid="iteration">{iterationText}</span>
      </Descriptions.Item>
      <Descriptions.Item label={t.optimization.bestProfit}>
        <span data-testid="best-profit">
          {bestProfit === null ? '-' : <span style={{ color: bestProfit >= 0 ? green : '#ff3355' }}>{bestProfit.toFixed(2)}</span>}
        </span>
      </Descriptions.Item>
      <Descriptions.Item label={t.optimization.aiEnhanced}>{task.ai_enhanced ? <Tag color="blue">ON</Tag> : 'OFF'}</Descriptions.Item>
      <Descriptions.Item label={t.optimization.createdAt}>{task.created_at}</Descriptions.Item>
    </Descriptions>
  );
}
