// yibao_capture_js: the capture script, run in the page's application world
// (out of the page scripts' reach) with the bridge object velsoBridge. It
// fills the ID-card number into the query form, presses the query button,
// waits until the service has answered and the result tables are quiet,
// reads the three pages' tables by their captions (clicking a page's tab
// when its table is not there; of the pages with a status only the normal
// enrolments), and posts the progress, then the bundle with the number
// read back from the form.
#include "client/yibao_host/host.hpp"

namespace velso::yibao_host {

namespace {

// Each start() raises cycle, and later() drops a callback whose number is no longer current, so a
// newer query ends the older one without a bundle. awaitAnswer needs two successive looks with
// equal tables and no visible busy marker, plus a reason to stop: with the host's default times, a
// reply ending 1000 ms after the start counts from 1800 ms, unchanged tables without a reply pass
// at 4000 ms, and 20000 ms ends the wait regardless. gridFor wants at least two matching captions,
// so a single shared heading cannot claim a page. _row_no is the position before the status
// filter, so gaps are normal.
const char* kScript = R"JS(
(function () {
  'use strict';
  if (window.__velsoYibao) { window.__velsoYibao.configure(/*CONFIG*/); return; }
  var CFG = /*CONFIG*/;
  var bridge = null, waiting = [];
  function post(o) {
    var s = JSON.stringify(o);
    if (bridge) bridge.post(s); else waiting.push(s);
  }
  if (typeof QWebChannel !== 'undefined' && window.qt && qt.webChannelTransport) {
    new QWebChannel(qt.webChannelTransport, function (ch) {
      bridge = ch.objects.velsoBridge;
      while (waiting.length) bridge.post(waiting.shift());
    });
  }

  function norm(s) { return String(s == null ? '' : s).replace(/[\s\u3000]+/g, ' ').trim(); }
  function compact(s) { return String(s == null ? '' : s).replace(/[\s\u3000]+/g, ''); }
  function textOf(el) { return norm(el.innerText !== undefined ? el.innerText : el.textContent); }
  function shown(el) {
    if (!el || !el.getClientRects().length) return false;
    var st = getComputedStyle(el);
    return st.visibility !== 'hidden' && st.display !== 'none';
  }
  function list(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

  // ---- the form ----
  function labelOf(input) {
    if (input.id) {
      var l = list('label').filter(function (x) { return x.htmlFor === input.id; })[0];
      if (l) return textOf(l);
    }
    var item = input.closest('.el-form-item, .ant-form-item, .form-item, .van-field, tr, label');
    var lab = item && item !== input ? item.querySelector('label, .el-form-item__label, th') : null;
    return lab ? textOf(lab) : '';
  }
  function findInput() {
    var inputs = list('input').filter(function (i) {
      var t = (i.type || 'text').toLowerCase();
      return shown(i) && !i.disabled && !i.readOnly && (t === 'text' || t === 'search' || t === 'tel' || t === 'number');
    });
    var hint = /身份证|证件号|身份号码|公民身份/;
    for (var k = 0; k < inputs.length; k++) {
      var i = inputs[k];
      if (hint.test([i.placeholder, i.name, i.id, i.getAttribute('aria-label'), labelOf(i)].join(' '))) return i;
    }
    return inputs[0] || null;
  }
  function findButton() {
    var found = null;
    var all = list('button, input[type=button], input[type=submit], [role=button], a, .el-button');
    for (var k = 0; k < all.length; k++) {
      var b = all[k];
      if (!shown(b) || b.disabled) continue;
      var t = compact(b.tagName === 'INPUT' ? b.value : textOf(b));
      if (t === '查询') return b;
      if (!found && t.length <= 6 && /查询/.test(t) && !/重置|清空|历史/.test(t)) found = b;
    }
    return found;
  }
  function setValue(input, v) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, v);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }

  // ---- the result tables ----
  function headsOf(table) {
    var cells = list('thead th, thead td', table);
    if (!cells.length) {
      var first = table.querySelector('tr');
      cells = first ? list('th', first) : [];
    }
    return cells.map(function (c) { return compact(textOf(c)); });
  }
  function rowsOf(table) {
    var out = [];
    list('tr', table).forEach(function (tr) {
      if (tr.closest('thead')) return;
      var tds = list('td', tr);
      if (!tds.length) return;
      if (tds.length === 1 && (tds[0].colSpan > 1 || /empty|no-data|nodata/i.test(tr.className + ' ' + tds[0].className)))
        return;
      out.push(tds.map(function (td) { return textOf(td); }));
    });
    return out;
  }
  // Header captions with the body rows; a header table and its body table
  // (tables split in two) count as one.
  function grids() {
    var out = [];
    list('table').forEach(function (t) {
      if (t.closest('.el-table__fixed, .el-table__fixed-right, .ant-table-fixed-left, .ant-table-fixed-right')) return;
      var heads = headsOf(t);
      if (!heads.length || heads.every(function (h) { return !h; })) return;
      var rows = rowsOf(t);
      if (!rows.length) {
        var box = t.closest('.el-table, .ant-table, .vxe-table') || t.parentElement && t.parentElement.parentElement;
        if (box) list('table', box).forEach(function (b) {
          if (b !== t && !headsOf(b).length && !rows.length) rows = rowsOf(b);
        });
      }
      out.push({ heads: heads, rows: rows });
    });
    return out;
  }
  function gridFor(page, all) {
    var best = null, score = 1;
    all.forEach(function (g) {
      var n = page.columns.filter(function (c) { return g.heads.indexOf(compact(c)) >= 0; }).length;
      if (n > score) { best = g; score = n; }
    });
    return best;
  }
  function rowsFor(page, grid) {
    return grid.rows.map(function (cells, at) {
      var row = {};
      page.columns.forEach(function (c) {
        var i = grid.heads.indexOf(compact(c));
        if (i >= 0 && i < cells.length) row[c] = cells[i];
      });
      row._row_no = String(at);
      return row;
    }).filter(function (r) {
      if (Object.keys(r).length < 2) return false;
      // Only normal enrolments are kept of the pages that have a status.
      if (!page.status) return true;
      var st = compact(r[page.status]);
      return st.indexOf('正常') >= 0 && st.indexOf('暂停') < 0;
    });
  }
  function tabOf(page) {
    var want = compact(page.label), short = want.replace(/信息$/, '');
    var all = list('[role=tab], .el-tabs__item, .ant-tabs-tab, li, a, span, div');
    for (var k = 0; k < all.length; k++) {
      var t = compact(textOf(all[k]));
      if ((t === want || t === short) && shown(all[k])) return all[k];
    }
    return null;
  }
  function signature() { return JSON.stringify(grids()); }
  function busy() {
    return list('.el-loading-mask, .ant-spin-spinning, [aria-busy=true]').some(function (el) { return shown(el); });
  }
  function lastAnswer(since) {
    var end = -1;
    performance.getEntriesByType('resource').forEach(function (e) {
      if (e.startTime >= since && (e.initiatorType === 'xmlhttprequest' || e.initiatorType === 'fetch'))
        end = Math.max(end, e.responseEnd);
    });
    return end;
  }

  // ---- one query cycle; a newer one ends an older one ----
  var cycle = 0;
  function later(my, f) { setTimeout(function () { if (my === cycle) f(); }, CFG.poll_ms); }

  // Waits until the service has answered (or nothing came within change_ms)
  // and the tables stayed the same over one look.
  function awaitAnswer(my, since, before, then) {
    var last = null;
    (function look() {
      var sig = signature(), t = performance.now(), elapsed = t - since;
      var end = lastAnswer(since);
      var answered = end >= 0 && t - end >= CFG.settle_ms;
      var changed = sig !== before && elapsed >= CFG.settle_ms;
      var quiet = sig === last && !busy();
      last = sig;
      if ((quiet && (answered || changed || elapsed >= CFG.change_ms)) || elapsed >= CFG.wait_ms) return then();
      later(my, look);
    })();
  }

  function collect(my, input) {
    var pages = {}, tabs = 0, clicked = {};
    var order = CFG.pages.slice();
    (function next() {
      if (!order.length) {
        post({ type: 'yibao_auto_status', phase: 'done', tabs: tabs });
        post({ type: 'yibao_capture_bundle', id_card: input ? norm(input.value) : '', pages: pages });
        return;
      }
      var page = order[0];
      post({ type: 'yibao_auto_status', phase: page.key });
      var grid = gridFor(page, grids());
      if (!grid && !clicked[page.key]) {
        var tab = tabOf(page);
        clicked[page.key] = true;
        if (tab) {
          var since = performance.now(), before = signature();
          tab.click();
          return awaitAnswer(my, since, before, next);
        }
      }
      order.shift();
      pages[page.key] = grid ? rowsFor(page, grid) : [];
      if (grid) tabs++;
      next();
    })();
  }

  function start(idCard) {
    var my = ++cycle, began = performance.now();
    try { performance.clearResourceTimings(); performance.setResourceTimingBufferSize(1000); } catch (e) {}
    (function find() {
      var input = findInput(), button = findButton();
      if (!input || !button) {
        if (performance.now() - began >= CFG.wait_ms) return post({ type: 'yibao_query_failed', message: '未找到查询表单（身份证输入框或「查询」按钮）' });
        return later(my, find);
      }
      if (idCard !== null) setValue(input, idCard);
      var since = performance.now(), before = signature();
      if (idCard !== null) button.click();
      post({ type: 'yibao_auto_status', phase: 'waiting' });
      awaitAnswer(my, since, before, function () { collect(my, input); });
    })();
  }

  // A press of the query button by the user is captured too while automatic capture is on.
  document.addEventListener('click', function (e) {
    if (!CFG.auto || !e.isTrusted) return;
    var b = findButton();
    if (b && (e.target === b || b.contains(e.target))) start(null);
  }, true);

  window.__velsoYibao = {
    query: function (idCard) { start(String(idCard)); },
    configure: function (c) { CFG = c; }
  };
  post({ type: 'yibao_capture_ready' });
})();
)JS";

}  // namespace

// Builds the script text for one configuration. config has to be UTF-8 text forming a valid
// JavaScript expression, because it is pasted in as source and not checked here. The script reads
// poll_ms, settle_ms, change_ms, wait_ms, auto and pages from it, where a page gives key, label,
// columns and possibly status. Host uses the result in two ways: install_capture_script registers
// it for documents still to be loaded, and the auto command also runs it in the current one, so a
// switch applies without a reload. A changed auto_capture_ reaches the script only through another
// call.
QString yibao_capture_js(const QByteArray& config) {
  // The literal holds Chinese words that the script compares with the page's text, such as 查询 for
  // the button and 正常 for a status, so it has to be decoded as UTF-8; read as Latin-1 they would
  // become other characters, and neither findButton nor rowsFor would find a match. s is a fresh
  // string on each call, which leaves the markers in kScript intact for the next configuration:
  // the host asks for the text once at its start, with automatic capture off, and twice for an
  // auto command it carries out.
  QString s = QString::fromUtf8(kScript);
  // The replacement covers every occurrence, and both are needed: the first marker is the argument
  // of configure() for a document that already has the script, the second the initial value of
  // CFG. With the config {"auto":true} they become configure({"auto":true}) and var CFG =
  // {"auto":true}. To JavaScript the marker itself is only a comment, so an empty config would
  // leave CFG without a value, a syntax error that stops the whole script before it can post
  // yibao_capture_ready. The marker's spelling here must stay identical to the one in the literal.
  s.replace(QStringLiteral("/*CONFIG*/"), QString::fromUtf8(config));
  // The text is a function that calls itself, so the caller only has to evaluate it. A second run
  // in the same document finds window.__velsoYibao, swaps CFG and leaves, adding no second click
  // listener and posting no second yibao_capture_ready. A cycle under way continues and uses the
  // new times from its next look, while collect keeps the page list it copied when it began. In a
  // new document the full run ends by posting yibao_capture_ready, held in waiting until the
  // channel delivers the bridge; Bridge::post then emits ready, and Host sends a pending query.
  return s;
}

}  // namespace velso::yibao_host
