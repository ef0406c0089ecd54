"""The command line of the real binary: usage text, flag errors, refusals, -version."""
import subprocess

import pytest

VERSION = "0.2.118"

# (name, takes a string, help text) in the order of the usage text.
LISTED_FLAGS = [
    ('auto', False, '跳过所有询问：配对时不弹同意窗口（直接同意）、启动时不问。权限默认 full（完全控制），可以和 -mode 一起用另选，如 -y -mode confirm。tolvex:// 链接带来的协助码不受影响，照样要本机同意'),
    ('bind', True, '专属绑定 ID（12 个字母或数字，像 K7QF-2M9X-HT4C，在网页控制台「设备与密钥」里复制；以前 tvb_ 开头的也认）：用它直接注册成那个账号的长期设备，不用协助码；拿到的设备密钥存下来，以后启动不用再带 -bind。同一台电脑重复运行不会多出设备。不能和 -key、-code 一起用'),
    ('code', True, '协助码：技术人员给的 9 位数字，直接配对，不打开页面（也可用环境变量 TOLVEX_CODE）。不能和 -key 一起用'),
    ('key', True, '这台设备的密钥，在网页控制台「添加设备」时生成（也可用环境变量 TOLVEX_AGENT_KEY）'),
    ('mode', True, '权限模式：full=完全控制  confirm=执行命令/写文件前在本机确认  readonly=只读。给了的话配对时不再让客户选权限（同意窗口里只写出来）'),
    ('name', True, '设备显示名（默认用主机名）'),
    ('no-browser', False, '不打开本机页面，配对时改在这个窗口里操作'),
    ('state', True, '保存设备号和配对密钥的文件（默认在用户配置目录下的 tolvex/agent.json；Windows 上用 -bind 装的在 %ProgramData%\\Tolvex\\agent.json）'),
    ('unattended', False, '无人值守：跳过本机的各种询问（同 -y），用 -bind 注册时权限默认「直接操作」（full），存在这台电脑上；之后在网页的「设备设置」里照样能改回「操作前询问」。托盘图标和“正在被远程操作”的提示照常显示，不能隐藏'),
    ('version', False, '显示版本号'),
    ('y', False, '同 -auto（也可以写成 --y）'),
]

USAGE_LINE = ("用法: tolvex-agent [-key <设备接入密钥>] [-code <协助码>] [-bind <绑定 ID> [-unattended]] "
              "[-mode full|confirm|readonly]\n")

SERVER_REFUSAL = "发布版不支持 -server 参数：请从技术人员给的网页下载专用的“tolvex.exe”再运行（不用带 -server）"
BIND_TOGETHER = "-bind 不能和 -key、-code、tolvex:// 链接一起用：-bind 是用账号的绑定 ID 注册这台电脑，二选一"
BIND_FORMAT = ("-bind 的绑定 ID 格式不对：应该是 12 个字母或数字，像 K7QF-2M9X-HT4C（以前 tvb_ 开头的也认）。"
               "请从网页控制台的「设备与密钥」里复制安装命令")
KEY_AND_CODE = "-key 和 -code 不能同时给：-key 是这台设备已有的密钥，-code 是技术人员给的协助码，二选一"
CODE_FORMAT = "协助码应该是 9 位数字（空格和短横线可以有）"


def usage(program: str) -> str:
    out = f"Usage of {program}:\n"
    for name, is_string, help_text in LISTED_FLAGS:
        out += f"  -{name}" + (" string" if is_string else "") + "\n    \t" + help_text
        if name == "mode":
            out += ' (default "full")'
        out += "\n"
    return out


def run(agent_bin, agent_env, args, env_extra=None):
    env = dict(agent_env)
    env.update(env_extra or {})
    return subprocess.run([agent_bin, *args], env=env, capture_output=True, timeout=30)


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-help"], ["-h=0"], ["-y", "-h", "-x"]])
def test_help_prints_usage_and_exits_0(agent_bin, agent_env, args):
    r = run(agent_bin, agent_env, args)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (0, b"", usage(agent_bin))


@pytest.mark.parametrize("args, line", [
    (["-x"], "flag provided but not defined: -x\n"),
    (["--x=1"], "flag provided but not defined: -x\n"),
    (["-web"], "flag provided but not defined: -web\n"),
    (["-autostart"], "flag provided but not defined: -autostart\n"),
    (["-y=maybe"], 'invalid boolean value "maybe" for -y: parse error\n'),
    (["--no-browser=\x1b[31m"], 'invalid boolean value "\\x1b[31m" for -no-browser: parse error\n'),
    (["-auto=yes\t"], 'invalid boolean value "yes\\t" for -auto: parse error\n'),
    (["-key"], "flag needs an argument: -key\n"),
    (["-y", "--state"], "flag needs an argument: -state\n"),
    (["---y"], "bad flag syntax: ---y\n"),
    (["-=y"], "bad flag syntax: -=y\n"),
    (["-version", "-x"], "flag provided but not defined: -x\n"),
])
def test_flag_errors_print_line_then_usage_and_exit_2(agent_bin, agent_env, args, line):
    r = run(agent_bin, agent_env, args)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (2, b"", line + usage(agent_bin))


@pytest.mark.parametrize("args, env, reason", [
    (["-server", "wss://x", "-mode", "bad"], {}, SERVER_REFUSAL),
    (["-server=wss://x", "-bind", "bad", "-key", "k"], {}, SERVER_REFUSAL),
    (["-mode", "Full"], {}, '未知的权限模式 "Full"（可选 full / confirm / readonly）'),
    (["-mode", "a\"b\n"], {}, '未知的权限模式 "a\\"b\\n"（可选 full / confirm / readonly）'),
    (["-mode", "bad", "-key", "k", "-code", "1"], {}, '未知的权限模式 "bad"（可选 full / confirm / readonly）'),
    (["-bind", "K7QF-2M9X-HT4C", "-key", "k"], {}, BIND_TOGETHER),
    (["-bind", "K7QF-2M9X-HT4C"], {"TOLVEX_CODE": "123456789"}, BIND_TOGETHER),
    (["-bind", "K7QF-2M9X-HT4C"], {"TOLVEX_AGENT_KEY": "k"}, BIND_TOGETHER),
    (["-bind", "bad", "-code", "123456789"], {}, BIND_TOGETHER),
    (["-bind", "K7QF-2M9X-HT4U"], {}, BIND_FORMAT),
    (["-bind", "K7QF-2M9X-HT4"], {}, BIND_FORMAT),
    (["-key", "k", "-code", "123456789"], {}, KEY_AND_CODE),
    (["-key", "k"], {"TOLVEX_CODE": "123456789"}, KEY_AND_CODE),
    (["-code", "123456789"], {"TOLVEX_AGENT_KEY": "k"}, KEY_AND_CODE),
    (["-code", "12345678"], {}, CODE_FORMAT),
    (["-code", "1234567890"], {}, CODE_FORMAT),
    (["-code", "123.456.789"], {}, CODE_FORMAT),
    ([], {"TOLVEX_CODE": "12345678"}, CODE_FORMAT),
])
def test_refusals_are_start_failures(agent_bin, agent_env, args, env, reason):
    r = run(agent_bin, agent_env, args, env)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (2, b"", f"启动失败: {reason}\n{USAGE_LINE}")


@pytest.mark.parametrize("args, env", [
    (["-version"], {}),
    (["--version=true"], {}),
    (["-version", "-server", "wss://x"], {}),
    (["-server", "wss://x", "-mode", "bad", "-version"], {}),
    (["-version", "-bind", "bad", "-key", "k", "-code", "1"], {"TOLVEX_CODE": "x"}),
])
def test_version_comes_before_every_check(agent_bin, agent_env, args, env):
    r = run(agent_bin, agent_env, args, env)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, VERSION + "\n", b"")


# Accepted command lines pass every command-line check and reach the start-up
# sequence. This build has no default server and the program carries no
# marker, so start-up stops at the server-origin step (a release build only
# takes -server from its own self-update). What the parser derived from each
# line (link code, auto consent, fixed mode, key source) is checked by the
# unit tests of the command line; here the point is that none of these lines
# is refused by the command line and that no secret is echoed.
NO_SERVER = "缺少服务器地址（-server）"
SERVER_REFUSED = "发布版不支持 -server 参数"


@pytest.mark.parametrize("args, env, reason", [
    ([], {}, NO_SERVER),
    (["-mode", "full"], {}, NO_SERVER),
    (["-mode="], {}, NO_SERVER),
    (["-y", "-mode", "confirm"], {}, NO_SERVER),
    (["--y=True"], {}, NO_SERVER),
    (["-unattended"], {}, NO_SERVER),
    ([], {"TOLVEX_AGENT_KEY": "k7qf2m9xht4cxyz"}, NO_SERVER),
    (["-key", "k7qf2m9xht4cxyz"], {"TOLVEX_AGENT_KEY": "k7qf2m9xht4cxyz"}, NO_SERVER),
    (["-code", "123 456-789"], {}, NO_SERVER),
    (["-su-child", "-server", "wss://127.0.0.1:1"], {}, SERVER_REFUSED),
    # A self-update child counts as having no binding ID and no code.
    (["-su-child", "-bind", "bad", "-key", "k", "-code", "1"], {}, NO_SERVER),
    (["-su-child", "-code", "12"], {"TOLVEX_AGENT_KEY": "k7qf2m9xht4cxyz"}, NO_SERVER),
    (["-bind", " k7qf2m9xht4c\n"], {}, NO_SERVER),
    (["tolvex://pair?code=123456789"], {}, NO_SERVER),
    (["TOLVEX://PAIR/?code=123%20456%20789"], {}, NO_SERVER),
    (["tolvex://pair?x=1&code=123-456-789&y=2"], {}, NO_SERVER),
    (["tolvex://pair?code=123456789", "-y"], {}, NO_SERVER),
    (["tolvex://pair?code=12345678"], {}, NO_SERVER),
    (["tolvex://pair?code=1234567890"], {}, NO_SERVER),
    (["tolvex://pair?id=1"], {}, NO_SERVER),
    (["tolvex://pair?code=123%2456789"], {}, NO_SERVER),
    (["tolvex://pair?code=123 456 789"], {}, NO_SERVER),
    (["tolvex://pairs?code=123456789"], {}, NO_SERVER),
    (["-y", "tolvex://pair?code=123456789"], {}, NO_SERVER),
    (["tolvex://pair?code=123456789"], {"TOLVEX_AGENT_KEY": "k7qf2m9xht4cxyz"}, NO_SERVER),
])
def test_accepted_command_lines(agent_bin, agent_env, args, env, reason):
    r = run(agent_bin, agent_env, args, env)
    err = r.stderr.decode()
    assert r.returncode == 2 and r.stdout == b"", err
    first = err.splitlines()[0]
    assert first.startswith("启动失败: " + reason), err
    assert err.endswith(USAGE_LINE), err
    for secret in ("123456789", "k7qf", "K7QF"):
        assert secret not in err
