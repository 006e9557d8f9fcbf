// The task creation page: one optimisation task filled in (optionally from a built-in template
// of the cloud server), stored locally first and then offered to the cloud.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import {
  Button, Card, Col, DatePicker, Form, Input, InputNumber, Modal, Radio, Row, Select, Space, Switch, Tag, Typography,
} from 'antd';
import type { Dayjs } from 'dayjs';
import { apiClient } from '../../lib/api/client';
import { failureText, toast } from '../../lib/feedback';
import { LocalDbClient } from '../../lib/native/localStore';
import type { BacktestModelInfo } from '../../lib/types';
import {
  cloudTaskBody, localTaskRecord, rowError, templateFields, shortDescription, type StrategyTemplate, type TaskFormValues,
} from './taskForm';
import { TerminalClient } from '../../lib/native/terminal';
import { algorithmOptions, DEFAULT_ALGORITHM } from '../../lib/algorithms';
import { useLanguage } from '../../lib/i18n';
import { LoadView } from '../../components/LoadView';
import { useTemplateChoices } from './api/useTemplateChoices';

const SYMBOLS = ['EURUSD', 'GBPUSD', 'USDJPY', 'AUDUSD', 'USDCAD', 'XAUUSD'];
const TIMEFRAMES = ['M5', 'M15', 'M30', 'H1', 'H4', 'D1'];
const CATEGORIES: [string, string][] = [
  ['趋势跟踪', 'blue'], ['均值回归', 'green'], ['突破策略', 'orange'], ['高频交易', 'red'],
  ['网格策略', 'purple'], ['资金管理', 'cyan'], ['时段策略', 'geekblue'],
];
const categoryColour = (c?: string) => CATEGORIES.find(([name]) => name === c)?.[1] ?? 'blue';
const TESTER_DATE = 'YYYY.MM.DD';

type ExpertItem = { name: string; path?: string } | string;
type FormShape = Omit<TaskFormValues, 'date_from' | 'date_to'> & { date_from?: Dayjs | null; date_to?: Dayjs | null };

export function CreateTask() {
  const navigate = useNavigate();
  const { t } = useLanguage();
  const [form] = Form.useForm<FormShape>();
  const [eas, setEas] = useState<string[]>([]);
  const [category, setCategory] = useState<string | undefined>(undefined);
  const templateChoices = useTemplateChoices(category);
  const [dialogOpen, setDialogOpen] = useState(false);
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

  const applyTemplate = (t: StrategyTemplate) => {
    form.setFieldsValue(templateFields(t) as FormShape);
    setDialogOpen(false);
    toast.success(`已应用模板：${t.name}`);
  };

  const save = async (shape: FormShape) => {
    const values: TaskFormValues = {
      ...shape,
      date_from: shape.date_from ? shape.date_from.format(TESTER_DATE) : undefined,
      date_to: shape.date_to ? shape.date_to.format(TESTER_DATE) : undefined,
    };
    setSaving(true);
    let localId: number;
    try {
      await LocalDbClient.init();
      localId = await LocalDbClient.createTask(localTaskRecord(values) as never);
    } catch (e) {
      toast.error(failureText(e, '创建任务失败'));
      setSaving(false);
      return;
    }
    try {
      const reply = await apiClient.createTask(cloudTaskBody(values));
      const cloudId = reply?.data?.id;
      if (reply?.code === 200 && typeof cloudId === 'number') await LocalDbClient.updateTaskCloudId(localId, cloudId);
    } catch (e) {
      console.warn('云端同步失败，任务已保存到本地', e);
    }
    setSaving(false);
    toast.success('优化任务已创建（本地）');
    navigate('/optimization');
  };

  return (
    <div style={{ maxWidth: 720 }} data-page="create-task">
      <Row justify="space-between" align="middle" style={{ marginBottom: 12 }}>
        <Typography.Title level={4} style={{ margin: 0 }}>新建优化任务</Typography.Title>
        <Button onClick={() => setDialogOpen(true)} data-testid="open-templates">📋 从模板创建</Button>
      </Row>
      <Form<FormShape>
        form={form}
        layout="vertical"
        size="small"
        onFinish={save}
        initialValues={{ initial_deposit: 10000, optimization_algorithm: DEFAULT_ALGORITHM, max_iterations: 10, population_size: 20, ai_enhanced: false }}
      >
        <Card title="基本设置" size="small" style={{ marginBottom: 12 }}>
          <Form.Item name="name" label="任务名称" rules={[{ required: true, message: '请输入任务名称' }]}>
            <Input placeholder="EURUSD均线策略优化" />
          </Form.Item>
          <Form.Item name="description" label="任务描述">
            <Input.TextArea rows={2} placeholder="可选，描述优化目标和策略思路" />
          </Form.Item>
          <Row gutter={12}>
            <Col span={12}>
              <Form.Item name="ea_name" label="EA选择" rules={[{ required: true, message: '请选择EA' }]}>
                <Select
                  showSearch
                  optionFilterProp="label"
                  placeholder={eas.length === 0 ? '请先连接MT5' : '选择EA'}
                  notFoundContent="未检测到EA，请确认MT5已连接"
                  options={eas.map((n) => ({ value: n, label: n }))}
                />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item name="symbol" label="交易品种" rules={[{ required: true }]}>
                <Select options={SYMBOLS.map((s) => ({ value: s, label: s }))} />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item name="timeframe" label="周期" rules={[{ required: true }]}>
                <Select options={TIMEFRAMES.map((s) => ({ value: s, label: s }))} />
              </Form.Item>
            </Col>
          </Row>
          <Row gutter={12}>
            <Col span={8}>
              <Form.Item name="initial_deposit" label="初始资金">
                <InputNumber min={100} style={{ width: '100%' }} />
              </Form.Item>
            </Col>
            <Col span={8}>
              <Form.Item name="date_from" label="开始日期">
                <DatePicker format={TESTER_DATE} placeholder="2025.01.01" style={{ width: '100%' }} />
              </Form.Item>
            </Col>
            <Col span={8}>
              <Form.Item name="date_to" label="结束日期">
                <DatePicker format={TESTER_DATE} placeholder="2025.12.31" style={{ width: '100%' }} />
              </Form.Item>
            </Col>
          </Row>
        </Card>

        <Card title="参数范围（优化空间）" size="small" style={{ marginBottom: 12 }}>
          <Form.List name="param_ranges_list">
            {(fields, { add, remove }) => (
              <>
                {fields.map((field) => (
                  <Space key={field.key} align="baseline" style={{ display: 'flex', marginBottom: 4 }} data-testid="range-row">
                    <Form.Item name={[field.name, 'name']} rules={[{ required: true, message: '参数名' }]}>
                      <Input placeholder="参数名" />
                    </Form.Item>
                    <Form.Item name={[field.name, 'min']} rules={[{ required: true, message: '最小值' }]}>
                      <InputNumber placeholder="最小值" />
                    </Form.Item>
                    <Form.Item
                      name={[field.name, 'max']}
                      dependencies={[['param_ranges_list', field.name, 'min'], ['param_ranges_list', field.name, 'step']]}
                      rules={[
                        { required: true, message: '最大值' },
                        ({ getFieldValue }) => ({
                          validator: async () => {
                            const error = rowError(getFieldValue(['param_ranges_list', field.name]) ?? {});
                            if (error) throw new Error(error);
                          },
                        }),
                      ]}
                    >
                      <InputNumber placeholder="最大值" />
                    </Form.Item>
                    <Form.Item name={[field.name, 'step']}>
                      <InputNumber placeholder="步长" min={0.001} />
                    </Form.Item>
                    <Button danger onClick={() => remove(field.name)}>删除</Button>
                  </Space>
                ))}
                <Button type="dashed" block onClick={() => add({})}>+ 添加参数范围</Button>
              </>
            )}
          </Form.List>
        </Card>

        <Card title="优化算法设置" size="small" style={{ marginBottom: 12 }}>
          <Form.Item name="backtest_model" label="回测模型" tooltip="选择回测精度模式，精度越高速度越慢" rules={[{ required: true }]}>
            <Select
              placeholder="选择回测模型"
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
          <Form.Item name="optimization_algorithm" label="算法" rules={[{ required: true }]}>
            <Radio.Group>
              {algorithmOptions(t).map((o) => (
                <Radio key={o.value} value={o.value}>{o.label}</Radio>
              ))}
            </Radio.Group>
          </Form.Item>
          <Row gutter={12}>
            <Col span={6}>
              {/* Whole numbers only: the run command takes these as integers. */}
              <Form.Item name="max_iterations" label="最大迭代次数">
                <InputNumber min={1} max={1000} precision={0} style={{ width: '100%' }} />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item name="population_size" label="种群大小">
                <InputNumber min={5} max={200} precision={0} style={{ width: '100%' }} />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item name="backtest_timeout" label="回测超时(秒)" tooltip="单次回测最大等待时间，复杂策略可适当增大">
                <InputNumber min={30} max={600} precision={0} placeholder="120" style={{ width: '100%' }} />
              </Form.Item>
            </Col>
            <Col span={6}>
              <Form.Item name="pso_velocity_limit" label="PSO速度限制" tooltip="粒子群算法的速度钳制范围，值越大搜索范围越广">
                <InputNumber min={0.01} max={1} step={0.05} placeholder="0.3" style={{ width: '100%' }} />
              </Form.Item>
            </Col>
          </Row>
        </Card>

        <Card title="AI增强设置" size="small" style={{ marginBottom: 12 }}>
          <Form.Item name="ai_enhanced" label="启用AI增强优化" valuePropName="checked">
            <Switch />
          </Form.Item>
          <Form.Item name="llm_provider" label="AI模型">
            <Radio.Group>
              <Radio value="deepseek">DeepSeek</Radio>
              <Radio value="qwen">通义千问</Radio>
              <Radio value="auto">自动选择</Radio>
            </Radio.Group>
          </Form.Item>
        </Card>

        <Space>
          <Button onClick={() => navigate('/optimization')}>取消</Button>
          <Button type="primary" htmlType="submit" loading={saving} data-testid="create-submit">创建任务</Button>
        </Space>
      </Form>

      <Modal
        title="选择专业优化模板"
        open={dialogOpen}
        width={720}
        footer={null}
        onCancel={() => setDialogOpen(false)}
        styles={{ body: { maxHeight: '70vh', overflowY: 'auto', overflowX: 'hidden' } }}
      >
        <Space wrap style={{ marginBottom: 12 }}>
          <Tag color={category === undefined ? 'blue' : undefined} style={{ cursor: 'pointer' }} onClick={() => setCategory(undefined)}>
            全部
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
          isEmpty={(templates) => templates.length === 0}
          emptyText="该类别暂无模板"
        >
          {(templates) => (
          <Row gutter={[12, 12]}>
            {templates.map((t) => (
              <Col span={12} key={String(t.id)} style={{ display: 'flex' }}>
                <Card size="small" hoverable onClick={() => applyTemplate(t)} data-testid="template-card" style={{ width: '100%' }}>
                  <Space style={{ marginBottom: 4 }}>
                    <Typography.Text strong>{t.name}</Typography.Text>
                    {t.category && <Tag color={categoryColour(t.category)}>{t.category}</Tag>}
                  </Space>
                  <div style={{ marginBottom: 6 }}>
                    <Typography.Text type="secondary" style={{ fontSize: 12 }}>{shortDescription(t.description)}</Typography.Text>
                  </div>
                  <Space size={4} wrap>
                    <Tag>{t.symbol}</Tag>
                    <Tag>{t.timeframe}</Tag>
                    <Tag>{Object.keys(t.param_ranges ?? {}).length}个参数</Tag>
                    {(t.tags ?? []).map((tag) => (
                      <Tag key={tag} style={{ opacity: 0.6 }}>{tag}</Tag>
                    ))}
                  </Space>
                </Card>
              </Col>
            ))}
          </Row>
          )}
        </LoadView>
      </Modal>
    </div>
  );
}

export default CreateTask;
