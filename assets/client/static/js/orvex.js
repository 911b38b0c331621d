// The inspector page: the transaction list, the detail views of the active
// transaction, the live feed and replay.
(function (window, angular, $, hljs, vkbeautify, Base64) {
  'use strict';

  // Eight bytes a line: hex digits, then a tab and the printable characters.
  function hexRepr(bytes) {
    var out = '';
    var chars = '';
    for (var i = 0; i < bytes.length; i++) {
      if (i > 0 && i % 8 === 0) {
        out += '\t' + chars + '\n';
        chars = '';
      }
      var b = bytes[i];
      out += (b < 16 ? '0' : '') + b.toString(16) + ' ';
      chars += (b < 0x20 || b > 0x7e ? '.' : String.fromCharCode(b)) + ' ';
    }
    if (bytes.length > 0) {
      var missing = (8 - bytes.length % 8) % 8;
      for (var k = 0; k < missing; k++) out += '   ';
      out += '\t' + chars;
    }
    return out;
  }

  // The page keeps the newest transactions only, as many as the server keeps
  // replayable, so that a long session stays fast and small.
  var MAX_TXNS = 1000;
  // Messages that arrive together are added in one pass, this long after
  // the first of them.
  var BATCH_MS = 50;
  // Reconnecting the feed: the first wait, doubled after each failure up to
  // the last.
  var RECONNECT_FIRST_MS = 1000;
  var RECONNECT_MAX_MS = 10000;

  // 1048576 as "1,048,576".
  function groupDigits(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  // The size heading of a body; a body the capture cut says how much of it
  // was kept.
  function sizeText(body) {
    if (body.Cut) return 'first ' + groupDigits(body.Length) + ' of ' + groupDigits(body.FullLength) + ' bytes stored';
    return body.Length + ' bytes';
  }

  function twoDecimals(x) {
    return String(Math.round(x * 100) / 100);
  }

  // Nanoseconds as "1.5ms" or, above a second, "2.5s".
  function durationText(ns) {
    var ms = ns / 1000000;
    if (ms > 1000) return twoDecimals(ms / 1000) + 's';
    return twoDecimals(ms) + 'ms';
  }

  var SYNTAX = {
    'text/xml': 'xml',
    'application/xml': 'xml',
    'text/html': 'xml',
    'text/css': 'css',
    'application/json': 'json',
    'text/javascript': 'javascript',
    'application/javascript': 'javascript'
  };

  function syntaxClass(contentType) {
    return SYNTAX.hasOwnProperty(contentType) ? SYNTAX[contentType] : '';
  }

  function escapeHtml(text) {
    return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }

  function statusClass(status) {
    switch ((status || '').charAt(0)) {
      case '2': return 'text-info';
      case '3': return 'muted';
      case '4': return 'text-warning';
      case '5': return 'text-error';
      default: return '';
    }
  }

  // The visitor's address without its port. IPv6 addresses come bracketed
  // with a port ("[::1]:5000") or bare without one; neither is cut at a colon.
  function clientIp(addr) {
    addr = addr || '';
    if (addr.charAt(0) === '[') {
      var end = addr.indexOf(']');
      return end > 0 ? addr.slice(1, end) : addr;
    }
    var colon = addr.indexOf(':');
    if (colon >= 0 && addr.indexOf(':', colon + 1) < 0) return addr.slice(0, colon);
    return addr;
  }

  function processBody(body, binary) {
    body.binary = binary;
    body.isForm = body.ContentType === 'application/x-www-form-urlencoded';
    body.exists = body.Length > 0;
    body.hasError = !!body.Error;
    body.sizeText = sizeText(body);
    var syntax = syntaxClass(body.ContentType);
    var text = '';
    if (!binary) {
      var decoded = Base64.decode(body.Text);
      text = decoded.text;
      // The offset counts bytes; the page's text nodes count UTF-16 units.
      if (body.ErrorOffset > -1) {
        body.errorTextOffset = Base64.utf8Decode(decoded.bytes, 0, body.ErrorOffset).length;
      }
    }
    if (!body.hasError && (syntax === 'xml' || syntax === 'json') && body.ContentType !== 'text/html') {
      try {
        text = syntax === 'xml' ? vkbeautify.xml(text) : vkbeautify.json(text);
      } catch (e) {
        // Left as it came: the server found no error, the printer did.
      }
    }
    if (syntax) {
      body.Text = hljs.highlight(text, { language: syntax, ignoreIllegals: true }).value;
    } else {
      body.Text = escapeHtml(text);
    }
  }

  // A request or a response, on its transaction's first activation.
  function processSection(section) {
    if (section.RawBytes === undefined) {
      var decoded = Base64.decode(section.Raw);
      section.RawBytes = hexRepr(decoded.bytes);
      if (!section.Binary) section.RawText = decoded.text;
    }
    if (section.Body) processBody(section.Body, section.Binary);
  }

  function processTxn(txn) {
    if (txn.processed) return;
    txn.processed = true;
    if (txn.Req) processSection(txn.Req);
    if (txn.Resp) {
      txn.Resp.statusClass = statusClass(txn.Resp.Status);
      processSection(txn.Resp);
    }
  }

  // Paints the element holding the character at offset (counted over the
  // text nodes in document order); returns it, or null past the end.
  function markOffset(root, offset) {
    if (!root) return null;
    var walker = window.document.createTreeWalker(root, window.NodeFilter.SHOW_TEXT, null, false);
    var node;
    while ((node = walker.nextNode())) {
      offset -= node.nodeValue.length;
      if (offset < 0) {
        node.parentNode.style.backgroundColor = 'orange';
        return node.parentNode;
      }
    }
    return null;
  }

  window.orvex = {
    hexRepr: hexRepr,
    durationText: durationText,
    clientIp: clientIp,
    statusClass: statusClass,
    sizeText: sizeText,
    MAX_TXNS: MAX_TXNS
  };

  var app = angular.module('orvex', ['ngSanitize']);

  app.factory('txnSvc', [function () {
    var data = window.data || {};
    var txns = data.Txns || [];
    var active = null;
    // Every transaction the page has been given, also those it no longer
    // lists.
    var seen = txns.length;
    for (var i = 0; i < txns.length; i++) {
      txns[i].Duration = durationText(txns[i].Duration);
    }

    var svc = {
      add: function (json) {
        svc.addAll([json]);
      },
      // JSON texts in the order they came: each goes to the front. Only
      // the newest MAX_TXNS are parsed at all; older counts those that
      // came before them and were never kept.
      addAll: function (texts, older) {
        seen += texts.length + (older || 0);
        var first = Math.max(0, texts.length - MAX_TXNS);
        for (var i = first; i < texts.length; i++) {
          var txn = JSON.parse(texts[i]);
          txn.Duration = durationText(txn.Duration);
          txns.unshift(txn);
          if (active === null) svc.active(txn);
        }
        // In place: the list's controllers hold this array.
        if (txns.length > MAX_TXNS) txns.length = MAX_TXNS;
      },
      all: function () {
        return txns;
      },
      // How many transactions the page was given in all.
      seen: function () {
        return seen;
      },
      active: function (txn) {
        if (arguments.length === 0) return active;
        processTxn(txn);
        active = txn;
      },
      isActive: function (txn) {
        return active !== null && txn.Id === active.Id;
      }
    };
    if (txns.length > 0) svc.active(txns[0]);
    return svc;
  }]);

  app.directive('keyval', [function () {
    return {
      restrict: 'E',
      scope: { tuples: '=' },
      template:
        '<div ng-show="hasKeys()">' +
        '<h6>{{ title }}</h6>' +
        '<table class="table table-condensed params">' +
        '<tr ng-repeat="(key, value) in tuples"><th>{{ key }}</th><td>{{ value }}</td></tr>' +
        '</table></div>',
      link: function (scope, elem, attrs) {
        scope.title = attrs.title;
        elem.removeAttr('title');  // no tooltip over the whole table
        scope.hasKeys = function () {
          return !!scope.tuples && Object.keys(scope.tuples).length > 0;
        };
      }
    };
  }]);

  app.directive('tabs', [function () {
    return {
      restrict: 'A',
      scope: { btn: '@', onbtnclick: '&' },
      template:
        '<ul class="nav nav-pills">' +
        '<li ng-repeat="tab in tabNames" ng-class="{active: tab == activeTab}">' +
        '<a href="" ng-click="setTab(tab)">{{ tab }}</a></li>' +
        '<li class="pull-right" ng-if="btn">' +
        '<button class="btn btn-primary" ng-click="onbtnclick()">{{ btn }}</button></li>' +
        '</ul>',
      link: function (scope, elem, attrs) {
        scope.tabNames = $.map(attrs.tabs.split(','), $.trim);
        scope.activeTab = scope.tabNames[0];
        scope.setTab = function (tab) {
          scope.activeTab = tab;
        };
        // The sibling blocks of the enclosing section show only for their tab.
        scope.$parent.isTab = function (tab) {
          return tab === scope.activeTab;
        };
      }
    };
  }]);

  app.directive('body', ['$timeout', function ($timeout) {
    return {
      restrict: 'A',
      scope: { body: '=', binary: '=' },
      template:
        '<h6 class="body-size" ng-show="body.exists">{{ body.sizeText }} {{ body.RawContentType }}</h6>' +
        '<pre ng-show="body.exists && !body.isForm && !body.binary"><code ng-bind-html="body.Text"></code></pre>' +
        '<div ng-show="body.isForm"><keyval title="Form Params" tuples="body.Form"></keyval></div>' +
        '<div class="alert" ng-show="body.hasError">{{ body.Error }}</div>',
      link: function (scope, elem) {
        var painted = null;
        scope.$watch('body', function () {
          // After this digest, when the code block holds the new text.
          $timeout(function () {
            if (painted) painted.style.backgroundColor = '';
            painted = null;
            var body = scope.body;
            if (body && body.ErrorOffset > -1 && !body.binary) {
              painted = markOffset(elem.find('code')[0], body.errorTextOffset);
            }
          }, 0, false);
        });
      }
    };
  }]);

  app.controller('HttpTxns', ['$scope', 'txnSvc', function ($scope, txnSvc) {
    $scope.txns = txnSvc.all();
    $scope.seen = txnSvc.seen;
    $scope.groupDigits = groupDigits;
    var ui = (window.data || {}).UiState || {};
    $scope.tunnels = ui.Tunnels || [];
  }]);

  app.controller('TxnNavItem', ['$scope', 'txnSvc', function ($scope, txnSvc) {
    $scope.isActive = function () {
      return txnSvc.isActive($scope.txn);
    };
    $scope.makeActive = function () {
      txnSvc.active($scope.txn);
    };
  }]);

  app.controller('HttpTxn', ['$scope', 'txnSvc', function ($scope, txnSvc) {
    $scope.$watch(function () {
      return txnSvc.active();
    }, function (txn) {
      $scope.txn = txn;
    });
    function start() {
      return new Date($scope.txn.Start * 1000);
    }
    $scope.isoTime = function () {
      return $scope.txn ? start().toISOString() : '';
    };
    $scope.relativeTime = function () {
      return $scope.txn ? $.timeago(start()) : '';
    };
    $scope.clientIp = function () {
      return $scope.txn && $scope.txn.ConnCtx ? clientIp($scope.txn.ConnCtx.ClientAddr) : '';
    };
    $scope.replay = function () {
      var txn = txnSvc.active();
      if (!txn) return;
      $.ajax({ type: 'POST', url: '/http/in/replay', data: { txnid: txn.Id } });
    };
  }]);

  app.controller('HttpRequest', ['$scope', function ($scope) {
    $scope.$watch('txn', function (txn) {
      $scope.Req = txn ? txn.Req : null;
    });
  }]);

  app.controller('HttpResponse', ['$scope', function ($scope) {
    $scope.$watch('txn', function (txn) {
      $scope.Resp = txn ? txn.Resp : null;
    });
  }]);

  // The live feed: messages are gathered and added in batches, and a closed
  // socket is shown as such and opened again, after a wait that grows with
  // each failure.
  app.run(['$rootScope', '$interval', 'txnSvc', function ($rootScope, $interval, txnSvc) {
    $rootScope.feed = { disconnected: false };
    var pending = [];
    var passed = 0;  // dropped from pending unparsed, as older than the list keeps
    var flushing = null;
    var wait = RECONNECT_FIRST_MS;

    function flush() {
      flushing = null;
      var texts = pending;
      var older = passed;
      pending = [];
      passed = 0;
      $rootScope.$apply(function () {
        txnSvc.addAll(texts, older);
      });
    }

    function setDisconnected(down) {
      if ($rootScope.feed.disconnected === down) return;
      $rootScope.$apply(function () {
        $rootScope.feed.disconnected = down;
      });
    }

    function connect() {
      var ws = new window.WebSocket('ws://' + window.location.host + '/_ws');
      ws.onopen = function () {
        wait = RECONNECT_FIRST_MS;
        window.console.log('connected websocket for real-time updates');
        setDisconnected(false);
      };
      ws.onerror = function (e) {
        window.console.log('Web socket error:', e);
      };
      ws.onclose = function (e) {
        window.console.log('Web socket closed:', e);
        setDisconnected(true);
        window.setTimeout(connect, wait);
        wait = Math.min(wait * 2, RECONNECT_MAX_MS);
      };
      ws.onmessage = function (msg) {
        pending.push(msg.data);
        // A throttled background tab flushes rarely: hold no more than the
        // list will keep, and count the rest.
        if (pending.length >= 2 * MAX_TXNS) {
          passed += pending.length - MAX_TXNS;
          pending.splice(0, pending.length - MAX_TXNS);
        }
        if (flushing === null) flushing = window.setTimeout(flush, BATCH_MS);
      };
    }

    if (window.WebSocket) connect();
    // Keeps the relative start times current.
    $interval(angular.noop, 30000);
  }]);
})(window, window.angular, window.jQuery, window.hljs, window.vkbeautify, window.Base64);
