import { beforeAll, describe, expect, it } from 'vitest';
import { failureWords } from './failures';
import { loadLanguage } from './index';

beforeAll(() => loadLanguage('en'));

describe('failure words', () => {
  it.each([
    ['en', 'managed_skill.error.gateway.managed_skill.failed::Gateway managed skill command failed', 'The agent runtime could not do this: Gateway managed skill command failed'],
    ['en', 'managed_skill.error.x::', 'The agent runtime could not do this.'],
    ['en', 'scheduled_task.command_not_allowed', 'The agent runtime does not accept this request.'],
    ['en', 'agent_config.response_channel_closed', 'The agent runtime stopped before it answered. Try again.'],
    ['en', 'local Gateway command channel is not ready', 'The agent runtime is not running.'],
    ['en', 'unsupported signed OSS upload URL', 'The knowledge service gave an upload address this app does not upload to, so nothing was sent.'],
    ['zh', 'unsupported signed OSS upload URL', '知识库服务给出的上传地址不在本应用允许的范围内，因此没有上传任何内容。'],
    ['en', 'native Stowra request failed: connection refused', 'The knowledge service could not be reached: connection refused'],
    ['en', new Error('download target path must be absolute'), 'Name the file to save to with its full path, such as /home/me/Downloads/report.pdf.'],
    ['zh', 'Nemora Talvo template marketplace request failed: no route (HTTP 404)', '服务回答：no route（HTTP 404）'],
    ['zh', 'HTTP 404', '服务返回了错误（HTTP 404）。'],
    ['en', 'Nemora Talvo skill package request failed: HTTP 502', 'The service answered with an error (HTTP 502).'],
    ['en', 'The service said no.', 'The service said no.'],
  ] as const)('in %s, %j reads %j', (language, failure, words) => {
    expect(failureWords(language, failure)).toBe(words);
  });
});
