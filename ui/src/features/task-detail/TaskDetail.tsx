// The run monitor: one stored task, its run (start, progress events, pause, resume, stop), its
// results, and the best parameters turned into files or an AI suggestion.
import { useCallback, useRef } from 'react';
import { useParams } from 'react-router-dom';
import { LoadView } from '../../components/LoadView';
import { realBestProfit } from '../../lib/profit';
import { useAppStore } from '../../lib/store';
import { useTaskRecord } from './api/useTaskRecord';
import { RunControls } from './RunControls';
import { RunProgress } from './RunProgress';
import { parseJsonObject, configuredIterations } from './taskActions';
import { TaskHeader } from './TaskHeader';
import { TaskResults } from './TaskResults';
import { useRunControl } from './useRunControl';
import { useTaskFiles } from './useTaskFiles';

export function TaskDetail() {
  const { id } = useParams();
  const theme = useAppStore((s) => s.theme);
  const taskId = /^\d+$/.test(id ?? '') ? Number(id) : NaN;
  const record = useTaskRecord(taskId);
  const { task, results } = record;

  const autoAiRef = useRef<() => void>(() => undefined);
  const onCompleted = useCallback(() => autoAiRef.current(), []);
  const run = useRunControl(taskId, record, onCompleted);
  const { live } = run;

  const progress = live?.progress ?? task?.progress ?? 0;
  // The store never fills total_iterations: the stored run settings give the total instead.
  const storedTotal = task?.total_iterations || configuredIterations(task?.optimization_config);
  const iterationText = live ? `${live.iteration} / ${live.total_iterations}` : `${task?.current_iteration ?? 0} / ${storedTotal}`;
  const liveBest = live ? realBestProfit(live.best_profit) : null;
  const bestProfit = liveBest ?? realBestProfit(task?.best_profit);
  const bestParams: Record<string, string> | null =
    liveBest !== null && live ? live.best_parameters : (parseJsonObject(task?.best_parameters) as Record<string, string> | null);

  const files = useTaskFiles(taskId, task, results, bestParams, bestProfit);
  autoAiRef.current = files.autoAi;

  const green = theme === 'light' ? '#15994c' : '#00ff88';

  return (
    <LoadView load={record.load} onRetry={() => void record.reload()} isEmpty={(r) => r.task === null}>
      {() =>
        task && (
          <div data-page="task-detail">
            <TaskHeader task={task} optimizing={run.optimizing} stopping={run.stopping} />
            <RunControls
              task={task}
              run={run}
              files={files}
              completed={task.status === 'completed' || live?.status === 'completed'}
              hasBest={bestParams !== null}
              hasResults={results.length > 0}
            />
            <RunProgress task={task} stopping={run.stopping} progress={progress} iterationText={iterationText} bestProfit={bestProfit} green={green} />
            <TaskResults
              bestParams={bestParams}
              suggestion={files.suggestion}
              onApplySuggestion={() => void files.applySuggestion()}
              results={results}
              green={green}
            />
          </div>
        )
      }
    </LoadView>
  );
}

export default TaskDetail;
