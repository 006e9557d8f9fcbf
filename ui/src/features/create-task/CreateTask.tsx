// The task creation page: one optimisation task filled in (optionally from a built-in template
// of the cloud server), stored locally first and then offered to the cloud.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import {
  Button, Card, Col, DatePicker, Form, Input, Modal, Radio, Row, Select, Space, Switch, Tag, Typography,
} from 'antd';
import type { Dayjs } from 'dayjs';
import { apiClient } from '../../lib/api/client';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage, type LanguageTable } from '../../lib/i18n';
import { LocalDbClient } from '../../lib/native/localStore';
import { TerminalClient } from '../../lib/native/terminal';
import { syncService } from '../../lib/sync/SyncService';
import { algorithmOptions, DEFAULT_ALGORITHM } from '../../lib/algorithms';
import { useAppStore } from '../../lib/store';
import { LoadView } from '../../components/LoadView';
import type { BacktestModelInfo } from '../../lib/types';
import {
  cloudTaskBody, fillText, localTaskRecord, NUMBER_FIELDS, numberProblem, numericValues, ownInCategory, readNumber, rowProblem, shortDescription,
  templateFields, type NumberSpec, type RangeRowInput, type StrategyTemplate, type TaskFormValues,
} from './taskForm';
import { useTemplateChoices } from './api/useTemplateChoices';

const SYMBOLS = ['EURUSD', 'GBPUSD', 'USDJPY', 'AUDUSD', 'USDCAD', 'XAUUSD'];
const TIMEFRAMES = ['M5', 'M15', 'M30', 'H1', 'H4', 'D1'];
// The server's category names are Chinese in either language.
const CATEGORIES: [string, string][] = [
  ['趋势跟踪', 'blue'], ['均值回归', 'green'], ['突破策略', 'orange'], ['高频交易', 'red'],
  ['网格策略', 'purple'], ['资金管理', 'cyan'], ['时段策略', 'geekblue'],
];
const categoryColour = (c?: string) => CATEGORIES.find(([name]) => name === c)?.[1] ?? 'blue';
const TESTER_DATE = 'YYYY.MM.DD';

type ExpertItem = { name: string; path?: string } | string;
type FormShape = Omit<TaskFormValues, 'date_from' | 'date_to'> & { date_from?: Dayjs | null; date_to?: Dayjs | null };
type Texts = LanguageTable['createTask'];

const fill = fillText;

/** A number field's message in the page language, or null when the value is good. */
export function numberMessage(value: unknown, spec: NumberSpec, field: string, t: Texts): string | null {
  const problem = numberProblem(value, spec);
  if (!problem) return null;
  return fill(t[problem.key], { field, min: 'min' in problem ? problem.min : '', max: 'max' in problem ? problem.max : '' });
}

function rowMessage(row: RangeRowInput, t: Texts): string | null {
  const problem = rowProblem(row);
  if (!problem) return null;
  return problem.key === 'tooManyValues' ? fill(t.tooManyValues, { n: problem.n, max: problem.max }) : t[problem.key];
}

/** A form rule that reads the field's text strictly against `spec`. */
const numberRule = (spec: NumberSpec, field: string, t: Texts) => ({
  validator: async (_: unknown, value: unknown) => {
    const message = numberMessage(value, spec, field, t);
    if (message) throw new Error(message);
  },
});

/** A number typed as text, so that a value that is not a number is shown and refused, never replaced. */
function NumberText(props: { id?: string; placeholder?: string; value?: unknown; onChange?: (v: string) => void; testId?: string }) {
  const { id, value, onChange, placeholder, testId } = props;
  return (
    <Input
      id={id}
      inputMode="decimal"
      placeholder={placeholder}
      value={value === null || value === undefined ? '' : String(value)}
      onChange={(e) => onChange?.(e.target.value)}
      data-testid={testId}
    />
  );
}

export function CreateTask() {
  const navigate = useNavigate();
  const { t: texts } = useLanguage();
  const t = texts.createTask;
  const signedIn = useAppStore((s) => !!s.token);
  const [form] = Form.useForm<FormShape>();
  const [eas, setEas] = useState<string[]>([]);
  const [category, setCategory] = useState<string | undefined>(undefined);
  const [dialogOpen, setDialogOpen] = useState(false);
  // The user's own templates are asked for while the dialog is open.
  const templateChoices = useTemplateChoices(category, signedIn && dialogOpen);
  const [models, setModels] = useState<BacktestModelInfo[]>([]);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    TerminalClient
      .getEAList()
      .then((list: unknown) => {
        if (!live) return;
        const items = Array.isArray(list) ? (list as ExpertItem[]) : [];
        setEas(items.map((i) => (typeof i === 'string' ? i : i.name)).filter((n): n is string => typeof n === 'string'));
      })
      .catch(() => live && setEas([]));
    // An empty cloud list would leave the required model field without choices: the native
    // list stands in for it as for a failed request.
    apiClient
      .getBacktestModelList()
      .then((list) => (Array.isArray(list) && list.length > 0 ? list : TerminalClient.getBacktestModels()))
      .catch(() => TerminalClient.getBacktestModels())
      .then((list: unknown) => live && setModels(Array.isArray(list) ? (list as BacktestModelInfo[]) : []))
      .catch(() => live && setModels([]));
    return () => {
      live = false;
    };
  }, []);

  const applyTemplate = (template: StrategyTemplate) => {
    form.setFieldsValue(templateFields(template) as FormShape);
    setDialogOpen(false);
    toast.success(`${t.templateApplied}${template.name}`);
  };

  const save = async (shape: FormShape) => {
    const values: TaskFormValues = numericValues({
      ...shape,
      date_from: shape.date_from ? shape.date_from.format(TESTER_DATE) : undefined,
      date_to: shape.date_to ? shape.date_to.format(TESTER_DATE) : undefined,
    });
    setSaving(true);
    let localId: number;
    try {
      await LocalDbClient.init();
      localId = await LocalDbClient.createTask(localTaskRecord(values) as never);
    } catch (e) {
      toast.error(failureText(e, t.createFailed));
      setSaving(false);
      return;
    }
    try {
      // Through the record of own writes: the server tells every connection of the account about
      // the new task, this one too, and that echo is no news for its creator.
      const reply = await syncService.ownWrites.write(
        () => apiClient.createTask(cloudTaskBody(values)),
        null,
        (r) => (typeof r?.data?.id === 'number' ? r.data.id : null),
      );
      const cloudId = reply?.data?.id;
      if (reply?.code === 200 && typeof cloudId === 'number') await LocalDbClient.updateTaskCloudId(localId, cloudId);
    } catch (e) {
      console.warn('云端同步失败，任务已保存到本地', e);
    }
    setSaving(false);
    toast.success(t.created);
    navigate('/optimization');
  };

  const templateCard = (template: StrategyTemplate) => (
    <Col span={12} key={String(template.id)} style={{ display: 'flex', minWidth: 0 }}>
      <Card size="small" hoverable onClick={() => applyTemplate(template)} data-testid="template-card" style={{ width: '100%', minWidth: 0 }}>
        <Space style={{ marginBottom: 4, maxWidth: '100%' }}>
          <Typography.Text strong ellipsis style={{ maxWidth: 220 }}>{template.name}</Typography.Text>
          {template.category && <Tag color={categoryColour(template.category)}>{template.category}</Tag>}
        </Space>
        <div style={{ marginBottom: 6 }}>
          <Typography.Text type="secondary" style={{ fontSize: 12 }}>{shortDescription(template.description)}</Typography.Text>
        </div>
        <Space size={4} wrap>
          <Tag>{template.symbol}</Tag>
          <Tag>{template.timeframe}</Tag>
          <Tag>{fill(t.paramCount, { n: Object.keys(template.param_ranges ?? {}).length })}</Tag>
          {(template.tags ?? []).map((tag) => (
            <Tag key={tag} style={{ opacity: 0.6 }}>{tag}</Tag>
          ))}
        </Space>
      </Card>
    </Col>
  );

  return (
    <div style={{ maxWidth: 720 }} data-page="create-task">
      <Row justify="space-between" align="middle" style={{ marginBottom: 12 }}>
        <Typography.Title level={4} style={{ margin: 0 }}>{t.title}</Typography.Title>
        <Button onClick={() => setDialogOpen(true)} data-testid="open-templates">{t.fromTemplate}</Button>
      </Row>
      <Form<FormShape>
        form={form}
        layout="vertical"
        size="small"
        onFinish={save}
        initialValues={{ initial_deposit: 10000, optimization_algorithm: DEFAULT_ALGORITHM, max_iterations: 10, population_size: 20, ai_enhanced: false }}
      >
        <Card title={t.basicSettings} size="small" style={{ marginBottom: 12 }}>
          <Form.Item name="name" label={t.name} rules={[{ required: true, whitespace: true, message: t.nameRequired }]}>
            <Input placeholder={t.namePlaceholder} />
          </Form.Item>
          <Form.Item name="description" label={t.description}>
            <Input.TextArea rows={2} placeholder={t.descriptionPlaceholder} />
          </Form.Item>
          <Row gutter={12}>
            <Col span={12}>
              <Form.Item name="ea_name" label={t.ea} rules={[{ required: true, message: t.eaRequired }]}>
                <Select
                  showSearch
                  optionFilterProp="label"
                  placeholder={eas.length === 0 ? t.eaConnectFirst : t.eaPlaceholder}
                  notFoundContent={t.eaNone}
                  options={eas.map((n) => ({ value: n, label: n }))}
                />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item name="symbol" label={t.symbol} rules={[{ required: true, message: t.symbolRequired }]}>
                <Select options={SYMBOLS.map((s) => ({ value: s, label: s }))} />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item name="timeframe" label={t.timeframe} rules={[{ required: true, message: t.timeframeRequired }]}>
                <Select options={TIMEFRAMES.map((s) => ({ value: s, label: s }))} />
              </Form.Item>
            </Col>
          </Row>
          <Row gutter={12}>
            <Col span={8}>
              <Form.Item name="initial_deposit" label={t.deposit} rules={[numberRule(NUMBER_FIELDS.initial_deposit, t.deposit, t)]}>
                <NumberText testId="deposit" />
              </Form.Item>
            </Col>
            <Col span={8}>
              <Form.Item name="date_from" label={t.dateFrom}>
                <DatePicker format={TESTER_DATE} placeholder="2025.01.01" style={{ width: '100%' }} />
              </Form.Item>
            </Col>
            <Col span={8}>
              <Form.Item
                name="date_to"
                label={t.dateTo}
                dependencies={['date_from']}
                rules={[
                  ({ getFieldValue }) => ({
                    validator: async (_: unknown, to: Dayjs | null | undefined) => {
                      const from = getFieldValue('date_from') as Dayjs | null | undefined;
                      if (from && to && to.isBefore(from, 'day')) throw new Error(t.dateOrder);
                    },
                  }),
                ]}
              >
                <DatePicker format={TESTER_DATE} placeholder="2025.12.31" style={{ width: '100%' }} />
              </Form.Item>
            </Col>
          </Row>
        </Card>

        <Card title={t.paramSpace} size="small" style={{ marginBottom: 12 }}>
          <Form.List
            name="param_ranges_list"
            rules={[
              {
                validator: async (_: unknown, rows: RangeRowInput[] | undefined) => {
                  if (!rows || rows.length === 0) throw new Error(t.noRanges);
                },
              },
            ]}
          >
            {(fields, { add, remove }, { errors }) => (
              <>
                {fields.length > 0 && (
                  <Row gutter={8} className="range-header" style={{ marginBottom: 4 }} data-testid="range-header">
                    <Col span={7}><Typography.Text type="secondary">{t.paramName}</Typography.Text></Col>
                    <Col span={5}><Typography.Text type="secondary">{t.paramMin}</Typography.Text></Col>
                    <Col span={5}><Typography.Text type="secondary">{t.paramMax}</Typography.Text></Col>
                    <Col span={4}><Typography.Text type="secondary">{t.paramStep}</Typography.Text></Col>
                  </Row>
                )}
                {fields.map((field) => (
                  <Row key={field.key} gutter={8} align="top" data-testid="range-row">
                    <Col span={7}>
                      <Form.Item name={[field.name, 'name']} rules={[{ required: true, whitespace: true, message: t.paramNameRequired }]}>
                        <Input placeholder={t.paramName} />
                      </Form.Item>
                    </Col>
                    <Col span={5}>
                      <Form.Item
                        name={[field.name, 'min']}
                        rules={[{ required: true, message: t.paramMinRequired }, numberRule(NUMBER_FIELDS.range_value, t.paramMin, t)]}
                      >
                        <NumberText placeholder={t.paramMin} />
                      </Form.Item>
                    </Col>
                    <Col span={5}>
                      <Form.Item
                        name={[field.name, 'max']}
                        dependencies={[['param_ranges_list', field.name, 'min'], ['param_ranges_list', field.name, 'step']]}
                        rules={[
                          { required: true, message: t.paramMaxRequired },
                          numberRule(NUMBER_FIELDS.range_value, t.paramMax, t),
                          ({ getFieldValue }) => ({
                            validator: async () => {
                              const row = getFieldValue(['param_ranges_list', field.name]) as RangeRowInput | undefined;
                              const message = rowMessage(row ?? {}, t);
                              if (message && message !== t.stepPositive) throw new Error(message);
                            },
                          }),
                        ]}
                      >
                        <NumberText placeholder={t.paramMax} />
                      </Form.Item>
                    </Col>
                    <Col span={4}>
                      <Form.Item
                        name={[field.name, 'step']}
                        rules={[
                          numberRule({ max: 1e12 }, t.paramStep, t),
                          {
                            validator: async (_: unknown, step: unknown) => {
                              const n = readNumber(step);
                              if (n !== null && Number.isFinite(n) && n < 0) throw new Error(t.stepPositive);
                              if (n !== null && n > 0 && n < 0.001) throw new Error(fill(t.belowMin, { field: t.paramStep, min: 0.001 }));
                            },
                          },
                        ]}
                      >
                        <NumberText placeholder={t.paramStep} />
                      </Form.Item>
                    </Col>
                    <Col span={3}>
                      <Button danger onClick={() => remove(field.name)}>{t.removeRow}</Button>
                    </Col>
                  </Row>
                ))}
                <Button type="dashed" block onClick={() => add({})} data-testid="add-range">{t.addRow}</Button>
                <Form.ErrorList errors={errors} />
              </>
            )}
          </Form.List>
        </Card>

        <Card title={t.algoSettings} size="small" style={{ marginBottom: 12 }}>
          <Form.Item name="backtest_model" label={t.model} tooltip={t.modelTooltip} rules={[{ required: true, message: t.modelRequired }]}>
            <Select
              placeholder={t.modelPlaceholder}
              options={models.map((m) => ({
                value: m.name,
                label: (
                  <span>
                    {m.display_name || m.name}
                    {m.description && <Typography.Text type="secondary" style={{ fontSize: 11, marginLeft: 8 }}>{m.description}</Typography.Text>}
                  </span>
                ),
              }))}
            />
          </Form.Item>
          <Form.Item name="optimization_algorithm" label={t.algorithm} rules={[{ required: true, message: t.algorithmRequired }]}>
            <Radio.Group>
              {algorithmOptions(texts).map((o) => (
                <Radio key={o.value} value={o.value}>{o.label}</Radio>
              ))}
            </Radio.Group>
          </Form.Item>
          <Row gutter={12}>
            <Col span={6}>
              {/* Whole numbers only: the run command takes these as integers. */}
              <Form.Item name="max_iterations" label={t.maxIterations} rules={[numberRule(NUMBER_FIELDS.max_iterations, t.maxIterations, t)]}>
                <NumberText />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item name="population_size" label={t.populationSize} rules={[numberRule(NUMBER_FIELDS.population_size, t.populationSize, t)]}>
                <NumberText />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item
                name="backtest_timeout"
                label={t.timeout}
                tooltip={t.timeoutTooltip}
                rules={[numberRule(NUMBER_FIELDS.backtest_timeout, t.timeout, t)]}
              >
                <NumberText placeholder="120" />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item
                name="pso_velocity_limit"
                label={t.velocity}
                tooltip={t.velocityTooltip}
                rules={[numberRule(NUMBER_FIELDS.pso_velocity_limit, t.velocity, t)]}
              >
                <NumberText placeholder="0.3" />
              </Form.Item>
            </Col>
          </Row>
        </Card>

        <Card title={t.aiSettings} size="small" style={{ marginBottom: 12 }}>
          <Form.Item name="ai_enhanced" label={t.aiEnhanced} valuePropName="checked">
            <Switch />
          </Form.Item>
          <Form.Item name="llm_provider" label={t.llm}>
            <Radio.Group>
              <Radio value="deepseek">DeepSeek</Radio>
              <Radio value="qwen">{t.qwen}</Radio>
              <Radio value="auto">{t.auto}</Radio>
            </Radio.Group>
          </Form.Item>
        </Card>

        <Space>
          <Button onClick={() => navigate('/optimization')}>{t.cancel}</Button>
          <Button type="primary" htmlType="submit" loading={saving} data-testid="create-submit">{t.submit}</Button>
        </Space>
      </Form>

      <Modal
        title={t.templateTitle}
        open={dialogOpen}
        width={720}
        footer={null}
        onCancel={() => setDialogOpen(false)}
        styles={{ body: { maxHeight: '70vh', overflowY: 'auto', overflowX: 'hidden' } }}
      >
        <Space wrap style={{ marginBottom: 12 }}>
          <Tag color={category === undefined ? 'blue' : undefined} style={{ cursor: 'pointer' }} onClick={() => setCategory(undefined)}>
            {t.all}
          </Tag>
          {CATEGORIES.map(([name, colour]) => (
            <Tag key={name} color={category === name ? colour : undefined} style={{ cursor: 'pointer' }} onClick={() => setCategory(name)}>
              {name}
            </Tag>
          ))}
        </Space>
        <LoadView
          load={templateChoices.load}
          onRetry={() => void templateChoices.reload()}
          isEmpty={({ builtin, own }) => builtin.length === 0 && ownInCategory(own, category).length === 0}
          emptyText={t.noTemplates}
        >
          {({ builtin, own }) => {
            const ownShown = ownInCategory(own, category);
            return (
              <>
                {ownShown.length > 0 && (
                  <div data-testid="own-templates" style={{ marginBottom: 12 }}>
                    <Typography.Title level={5}>{t.myTemplates}</Typography.Title>
                    <Row gutter={[12, 12]}>{ownShown.map(templateCard)}</Row>
                    <Typography.Title level={5} style={{ marginTop: 12 }}>{t.builtinTemplates}</Typography.Title>
                  </div>
                )}
                {builtin.length === 0 ? (
                  <Typography.Text type="secondary">{t.noTemplates}</Typography.Text>
                ) : (
                  <Row gutter={[12, 12]}>{builtin.map(templateCard)}</Row>
                )}
              </>
            );
          }}
        </LoadView>
      </Modal>
    </div>
  );
}

export default CreateTask;
