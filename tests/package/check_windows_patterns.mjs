// node check_windows_patterns.mjs SCRIPT: the patterns with which
// Register-KorvaneMetrics.ps1 reads and changes windows_exporter's command
// line and config.yaml ($...Pattern = '...' in the script), run on
// windows_exporter's command lines and config files. The patterns are
// .NET's; the ones used here mean the same in JavaScript once the leading
// inline options become flags.
import fs from "node:fs";

const script = fs.readFileSync(process.argv[2], "utf8");
const patterns = {};
for (const [, name, text] of script.matchAll(/^\$(\w+Pattern) = '((?:[^']|'')*)'\r?$/gm)) {
    patterns[name] = text.replaceAll("''", "'");
}
const failures = [];
const escape = (s) => s.replace(/[\\*+?|{[()^$.# ]/g, "\\$&"); // as Regex.Escape
function regex(name, fill = {}) {
    let text = patterns[name];
    if (text === undefined) {
        failures.push(`no $${name} in the script`);
        return /$^/;
    }
    for (const [key, value] of Object.entries(fill)) text = text.replace(key, escape(value));
    const inline = /^\(\?([ms]+)\)/.exec(text);
    return new RegExp(inline ? text.slice(inline[0].length) : text, inline ? inline[1] : "");
}
const flagValue = (line, name) => {
    const m = regex("flagValuePattern", { NAME: name }).exec(line);
    return m ? (m[1] !== undefined ? m[1] : m[2]) : null;
};
const flagSet = (line, name, value) => {
    const r = regex("flagSetPattern", { NAME: name });
    return r.test(line) ? line.replace(r, `"${value}"`) : `${line} --${name} "${value}"`;
};
const yamlValue = (text, section, key) => {
    const m = regex("yamlValuePattern", { SECTION: section, KEY: key }).exec(text);
    return m && !/^\S/m.test(m[1]) ? m[2] : null;
};
function expect(what, got, want) {
    if (got !== want) failures.push(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
}

const exe = '"C:\\Program Files\\windows_exporter\\windows_exporter.exe"';
// The MSI's service (v0.27 on): a config file, no collector flags.
const msi = `${exe} --log.file eventlog --config.file="C:\\Program Files\\windows_exporter\\config.yaml"`;
expect("msi config.file", flagValue(msi, "config.file"), "C:\\Program Files\\windows_exporter\\config.yaml");
expect("msi collectors.enabled", flagValue(msi, "collectors.enabled"), null);
expect("msi set", flagSet(msi, "collectors.enabled", "[defaults],textfile"),
    `${msi} --collectors.enabled "[defaults],textfile"`);
// Flags quoted, with a space.
const quoted = `${exe} --collectors.enabled "cpu,cs,os" --collector.textfile.directories "D:\\tf,E:\\tf"`;
expect("quoted collectors.enabled", flagValue(quoted, "collectors.enabled"), "cpu,cs,os");
expect("quoted directories", flagValue(quoted, "collector.textfile.directories"), "D:\\tf,E:\\tf");
expect("a longer flag is not the shorter one", flagValue(quoted, "collector.textfile.directory"), null);
expect("quoted set", flagSet(quoted, "collectors.enabled", "cpu,cs,os,textfile"),
    `${exe} --collectors.enabled "cpu,cs,os,textfile" --collector.textfile.directories "D:\\tf,E:\\tf"`);
// Flags with "=", unquoted; the old folder flag.
const bare = `${exe} --collectors.enabled=[defaults],process --collector.textfile.directory=C:\\tf`;
expect("bare collectors.enabled", flagValue(bare, "collectors.enabled"), "[defaults],process");
expect("bare directory", flagValue(bare, "collector.textfile.directory"), "C:\\tf");
expect("bare set", flagSet(bare, "collectors.enabled", "[defaults],process,textfile"),
    `${exe} --collectors.enabled="[defaults],process,textfile" --collector.textfile.directory=C:\\tf`);

// windows_exporter's example config.yaml, with CRLF line ends as Notepad
// writes them, and a textfile section.
const config = [
    "---", "# Note this is not an exhaustive list of all configuration values",
    "collectors:", "  enabled: cpu,cs,logical_disk,net,os,service,system", "collector:",
    "  service:", '    include: "windows_exporter"', "  textfile:",
    "    directories: 'D:\\metrics'", "log:", "  level: debug", "web:",
    '  listen-address: ":9182"', "",
].join("\r\n");
expect("config enabled", yamlValue(config, "collectors", "enabled"), "cpu,cs,logical_disk,net,os,service,system");
expect("config directories", yamlValue(config, "textfile", "directories"), "D:\\metrics");
expect("config directory", yamlValue(config, "textfile", "directory"), null);
const changed = config.replace(regex("yamlEnabledPattern"), '$1"cpu,textfile"');
expect("config changed", changed, config.replace("  enabled: cpu,cs,logical_disk,net,os,service,system",
    '  enabled: "cpu,textfile"'));
// An enabled key of another section is not the collectors' list.
const other = "collector:\r\n  service:\r\n    enabled: yes\r\nlog:\r\n  level: warn\r\ncollectors:\r\n  other: 1\r\n";
expect("another section's enabled", yamlValue(other, "collectors", "enabled"), null);
expect("a collectors section", regex("yamlSectionPattern").test(other), true);
expect("no collectors section", regex("yamlSectionPattern").test("log:\n  level: warn\n"), false);

if (failures.length > 0) {
    console.error(failures.join("\n"));
    process.exit(1);
}
console.log(`${process.argv[2]}: its patterns read and change windows_exporter's command lines and config.yaml`);
