// The template market: the server's built-in templates and the community's, by category, a
// template's details, and copying a community template into the user's own library.
import { ShopOutlined } from '@ant-design/icons';
import { Button, Card, Col, Descriptions, Empty, Modal, Row, Select, Tabs, Tag, Typography } from 'antd';
import { useState } from 'react';
import { apiClient } from '../../lib/api/client';
import { failureText, toast } from '../../lib/feedback';
import { useLanguage } from '../../lib/i18n';
import { useAppStore } from '../../lib/store';
import { categoryLabel, isForkable, nameMark, rangeTags, type Template } from './templateModel';
import { algorithmLabel } from '../../lib/algorithms';
import { LoadView } from '../../components/LoadView';
import type { Load } from '../../lib/useLoad';
import { useBuiltinTemplates, useCommunityTemplates } from './api/useTemplates';

export function StrategyMarket() {
  const { lang, t } = useLanguage();
  const tr = (zh: string, en: string) => (lang === 'zh' ? zh : en);
  const signedIn = !!useAppStore((s) => s.token);
  const [category, setCategory] = useState<string | undefined>();
  const builtin = useBuiltinTemplates(category);
  const community = useCommunityTemplates(category, signedIn);
  // The category choice keeps the list it had while another category loads.
  const categories = builtin.load.data?.categories ?? [];
  const [detail, setDetail] = useState<{ template: Template; builtin: boolean } | null>(null);
  const [forking, setForking] = useState(false);


  const fork = async (template: Template) => {
    if (!isForkable(template)) {
      toast.info(tr('内置模板可在创建优化任务时直接选择', 'Built-in templates can be selected when creating tasks'));
      return;
    }
    if (!signedIn) {
      toast.warning(tr('请先登录', 'Login required'));
      return;
    }
    setForking(true);
    try {
      await apiClient.forkMarketTemplate(template.id as string | number);
      toast.success(tr('模板已复制到您的模板库', 'Template copied to your library'));
    } catch (e) {
      toast.error(failureText(e, tr('复制失败', 'Fork failed')));
    } finally {
      setForking(false);
    }
  };

  const card = (template: Template, isBuiltin: boolean) => (
    <Col xs={24} sm={12} md={8} key={String(template.id ?? template.name)}>
      <Card
        hoverable
        className="tech-card"
        onClick={() => setDetail({ template, builtin: isBuiltin })}
        data-testid={`template-card-${template.id}`}
      >
        <div style={{ fontWeight: 600, marginBottom: 6, overflowWrap: 'anywhere' }}>
          {nameMark(template.category)} {template.name}
          {isBuiltin && (
            <Tag color="blue" style={{ marginLeft: 8 }}>
              Built-in
            </Tag>
          )}
        </div>
        <Typography.Paragraph type="secondary" ellipsis={{ rows: 2 }} style={{ marginBottom: 8 }}>
          {template.description}
        </Typography.Paragraph>
        <div>
          {[template.ea_name, template.symbol, template.timeframe].filter(Boolean).map((v) => (
            <Tag key={`f-${v}`}>{v}</Tag>
          ))}
          {(template.tags ?? []).map((tag) => (
            <Tag key={`t-${tag}`}>{tag}</Tag>
          ))}
        </div>
        {!isBuiltin && (template.download_count ?? 0) > 0 && (
          <div style={{ marginTop: 6, fontSize: 11, color: 'var(--text-secondary)' }}>
            {tr('下载', 'Downloads')}: {template.download_count}
          </div>
        )}
      </Card>
    </Col>
  );

  const grid = (loaded: { load: Load<Template[]>; reload: () => Promise<void> }, isBuiltin: boolean, empty: string) => (
    <LoadView load={loaded.load} onRetry={() => void loaded.reload()} isEmpty={(list) => list.length === 0} emptyText={empty}>
      {(list) => <Row gutter={[16, 16]}>{list.map((t) => card(t, isBuiltin))}</Row>}
    </LoadView>
  );
  const builtinList = {
    load: (builtin.load.status === 'ready'
      ? { status: 'ready', data: builtin.load.data.templates }
      : { ...builtin.load, data: builtin.load.data?.templates }) as Load<Template[]>,
    reload: builtin.reload,
  };

  const shown = detail?.template;
  const ranges = rangeTags(shown?.param_ranges, lang);

  return (
    <div className="page market-page" data-testid="market-page">
      <Row justify="space-between" align="middle" style={{ marginBottom: 16 }}>
        <Typography.Title level={4} style={{ margin: 0 }}>
          <ShopOutlined /> {tr('策略市场', 'Strategy Market')}
        </Typography.Title>
        <Select
          allowClear
          style={{ width: 200 }}
          placeholder={tr('策略类别', 'Category')}
          value={category}
          onChange={(v) => setCategory(v)}
          options={categories.map((c) => ({ value: c, label: categoryLabel(c) }))}
          data-testid="market-category"
        />
      </Row>
      <Tabs
          items={[
            {
              key: 'builtin',
              label: tr('内置模板', 'Built-in'),
              children: grid(builtinList, true, tr('暂无内置模板', 'No built-in templates')),
            },
            {
              key: 'community',
              label: tr('社区分享', 'Community'),
              children: signedIn ? (
                grid(community, false, tr('暂无社区模板，成为第一个分享策略的人！', 'No community templates yet'))
              ) : (
                <Empty description={tr('请登录后查看社区策略', 'Login to view community strategies')} />
              ),
            },
          ]}
        />
      <Modal open={!!shown} title={shown?.name} width={600} footer={null} onCancel={() => setDetail(null)}>
        {shown && (
          <>
            <Descriptions column={2} size="small" bordered>
              <Descriptions.Item label="EA">{shown.ea_name}</Descriptions.Item>
              <Descriptions.Item label={tr('品种', 'Symbol')}>{shown.symbol}</Descriptions.Item>
              <Descriptions.Item label={tr('周期', 'Timeframe')}>{shown.timeframe}</Descriptions.Item>
              <Descriptions.Item label={tr('初始资金', 'Deposit')}>{shown.initial_deposit ?? 10000}</Descriptions.Item>
              <Descriptions.Item label={tr('优化算法', 'Algorithm')}>
                {algorithmLabel(shown.optimization_algorithm, t)}
              </Descriptions.Item>
              <Descriptions.Item label={tr('类别', 'Category')}>{shown.category}</Descriptions.Item>
            </Descriptions>
            {shown.description && <p style={{ marginTop: 12 }}>{shown.description}</p>}
            {ranges.length > 0 && (
              <>
                <Typography.Title level={5} style={{ marginTop: 12 }}>
                  {tr('优化参数范围', 'Parameter Ranges')}
                </Typography.Title>
                <div>
                  {ranges.map((text) => (
                    <Tag key={text} style={{ marginBottom: 4 }}>
                      {text}
                    </Tag>
                  ))}
                </div>
              </>
            )}
            <div style={{ marginTop: 12 }}>
              {(shown.tags ?? []).map((tag) => (
                <Tag color="blue" key={tag}>
                  {tag}
                </Tag>
              ))}
            </div>
            <div style={{ textAlign: 'right', marginTop: 16 }}>
              <Button type="primary" loading={forking} onClick={() => void fork(shown)} data-testid="fork-template">
                {tr('复制到我的模板库', 'Copy to My Templates')}
              </Button>
            </div>
          </>
        )}
      </Modal>
    </div>
  );
}
