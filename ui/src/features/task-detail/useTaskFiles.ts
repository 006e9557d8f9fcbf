// The run monitor's file and suggestion actions on the best parameters: the `.set` written into
// the terminal's presets folder, the `.set` download, the optimisation package, and the AI
// suggestion (asked for, or automatic after an AI-enhanced run) with its own `.set`.
import { useCallback, useState } from 'react';
import { apiClient } from '../../lib/api/client';
import { invokeCommand } from '../../lib/bridge';
import { DEFAULT_ALGORITHM } from '../../lib/algorithms';
import { downloadText, toastDownload } from '../../lib/download';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { LocalDbClient } from '../../lib/native/localStore';
import { OptimizerClient } from '../../lib/native/optimizer';
import { TerminalClient } from '../../lib/native/terminal';
import { realBestProfit } from '../../lib/profit';
import { useAppStore } from '../../lib/store';
import { isSafeNamePart, joinFolder, presetFilePath, type TerminalType } from '../../lib/terminalPaths';
import type { LocalBacktestResult, LocalTask } from '../../lib/types';
import { aiRequestBody, parseJsonObject, suggestionParameters, suggestionText, todayStamp } from './taskActions';

export interface TaskFiles {
  suggestion: string | null;
  aiBusy: boolean;
  applyParams: () => Promise<void>;
  downloadSet: () => Promise<void>;
  exportPackage: () => Promise<void>;
  analyse: () => Promise<void>;
  applySuggestion: () => Promise<void>;
  /** The automatic suggestion after a completed AI-enhanced run. */
  autoAi: () => void;
}

async function terminalType(): Promise<TerminalType> {
  const status = await TerminalClient.checkMT5Connection();
  return status?.terminal_type === 'MT4' ? 'MT4' : 'MT5';
}

export function useTaskFiles(
  taskId: number,
  task: LocalTask | null,
  results: LocalBacktestResult[],
  bestParams: Record<string, string> | null,
  bestProfit: number | null,
): TaskFiles {
  const { t } = useLanguage();
  const [suggestion, setSuggestion] = useState<string | null>(null);
  const [aiBusy, setAiBusy] = useState(false);

  const requestAi = useCallback(
    async (body: Record<string, unknown>) => {
      const reply = await apiClient.aiOptimize(body);
      const text = suggestionText(reply?.data);
      if (text !== null) {
        setSuggestion(text);
        toast.success(t.ai.autoTrigger);
      }
    },
    [t],
  );

  const autoAi = useCallback(() => {
    void (async () => {
      try {
        const fresh = await LocalDbClient.getTask(taskId);
        if (!fresh) return;
        const list = await LocalDbClient.listBacktestResults(taskId);
        const current = parseJsonObject(fresh.best_parameters) ?? parseJsonObject(fresh.parameters) ?? {};
        await requestAi(aiRequestBody(fresh, current, list));
      } catch (e) {
        console.error('AI auto analysis failed:', failureText(e, ''));
      }
    })();
  }, [taskId, requestAi]);

  const writePreset = async (parameters: Record<string, string>, suffix: string) => {
    if (!task) return;
    const mt5Path = useAppStore.getState().settings.mt5Path ?? '';
    try {
      if (mt5Path.trim() === '') throw t.optimization.mt5PathMissing;
      const path = presetFilePath(mt5Path, await terminalType(), task.ea_name, task.symbol, suffix);
      if (!path.ok) throw path.error;
      await TerminalClient.generateSetFile(parameters, null, path.path);
      toast.success(t.common.success);
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  const applyParams = async () => {
    if (!bestParams) return void toast.warning('No best params');
    await writePreset(bestParams, '_optimized.set');
  };

  const downloadSet = async () => {
    if (!task) return;
    if (!bestParams) return void toast.warning('No best params');
    try {
      const text = await TerminalClient.generateSetFileContent(bestParams, null);
      const outcome = await downloadText(`${task.ea_name}_${task.symbol}_${todayStamp(new Date())}_optimized.set`, text);
      toastDownload(outcome, t.common);
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  const exportPackage = async () => {
    if (!task) return;
    if (!bestParams) return void toast.warning('No best params');
    try {
      const folder = await invokeCommand<string | null>('open_folder_dialog', { title: t.optimization.exportPackage });
      if (!folder) return;
      if (!isSafeNamePart(task.ea_name) || !isSafeNamePart(task.symbol)) throw t.optimization.unsafeFileName;
      await OptimizerClient.exportOptimizationPackage({
        outputDir: joinFolder(folder, `${task.ea_name}_${task.symbol}_optimization`),
        eaName: task.ea_name,
        symbol: task.symbol,
        timeframe: task.timeframe,
        algorithm: task.optimization_algorithm || DEFAULT_ALGORITHM,
        bestParameters: bestParams,
        bestProfit: realBestProfit(task.best_profit) ?? bestProfit ?? 0,
        backtestResults: JSON.stringify(
          results.map((r) => ({
            iteration: r.iteration,
            profit: r.profit,
            total_trades: r.total_trades,
            win_rate: r.win_rate,
            max_drawdown: r.max_drawdown,
            sharpe_ratio: r.sharpe_ratio,
            profit_factor: r.profit_factor,
            parameters: r.parameters,
          })),
        ),
      });
      toast.success(t.optimization.exportPackageSuccess);
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
  };

  const analyse = async () => {
    if (!task) return;
    setAiBusy(true);
    try {
      await requestAi(aiRequestBody(task, parseJsonObject(task.parameters) ?? {}, results));
    } catch (e) {
      toast.error(failureText(e, t.common.failed));
    }
    setAiBusy(false);
  };

  const applySuggestion = async () => {
    const parameters = suggestionParameters(suggestion);
    if (!parameters) return void toast.warning(t.common.failed);
    await writePreset(parameters, '_ai_suggested.set');
  };

  return { suggestion, aiBusy, applyParams, downloadSet, exportPackage, analyse, applySuggestion, autoAi };
}
