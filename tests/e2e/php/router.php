<?php
// An independent SOAP 1.1 RPC/encoded peer for the gateway contract, run by PHP's built-in web server:
//   TROVIK_SERVICE_NAMESPACE=<namespace> php -S 127.0.0.1:<port> router.php
// GET /send.asmx?WSDL serves the contract's WSDL document; POST /send.asmx hands the request to PHP's own
// SoapServer, whose handlers answer with a canonical text of every value that SoapServer decoded.
// Any string value "fault" makes the answer a SOAP fault with the text of TROVIK_FAULT_TEXT; in a wrapped
// operation, a string value "norecord" makes the answer a nil response record.

declare(strict_types=1);

const TROVIK_FAULT_TEXT = 'Zugriff für Benutzer verweigert: <fault> & Co.';

const XS_STRING = 's:string';
const XS_INT = 's:int';
const XS_DATETIME = 's:dateTime';
const XS_BASE64 = 's:base64Binary';
const TNS_ARRAY = 'tns:ArrayOfString';

// The 27 operations in contract order: a list of parameters (plain) or the name of the request record.
function TrovikOperations(): array
{
    $s = XS_STRING;
    return [
        'SendSimpleSMS2' => 'record',
        'SendSimpleSMS3' => 'record',
        'SendSimpleSMS4' => 'record',
        'SendSimpleSMS' => ['User' => $s, 'Password' => $s, 'Recipient' => $s, 'SMSText' => $s],
        'SendText' => ['User' => $s, 'Password' => $s, 'Caption' => $s, 'Sender' => $s, 'Recipient' => $s,
                       'SMSText' => $s, 'SmsTyp' => $s, 'SendDate' => $s],
        'SendText2' => 'record',
        'SendSMS' => ['User' => $s, 'Password' => $s, 'Caption' => $s, 'Sender' => $s,
                      'Recipient' => TNS_ARRAY, 'SMSText' => $s, 'SmsTyp' => XS_INT,
                      'SendDate' => XS_DATETIME],
        'SendSMS2' => 'record',
        'TROVIK' => ['serial' => $s, 'password' => $s, 'caption' => $s, 'Msg' => $s, 'Sender' => $s,
                     'bRecipient' => XS_BASE64, 'SendDate' => XS_DATETIME, 'SmsTyp' => XS_INT],
        'SendBinURL' => 'record',
        'SendBinData' => 'record',
        'SendBinData2' => 'record',
        'SendUDH' => 'record',
        'WapPush' => 'record',
        'SendMMS' => 'record',
        'QueryBalance' => 'record',
        'QueryBalance2' => ['User' => $s, 'Password' => $s],
        'RecivedSMS2' => ['User' => $s, 'Password' => $s, 'strLastDate' => $s],
        'RecivedSMS' => 'record',
        'GetRecivedSMS2' => ['User' => $s, 'Password' => $s, 'SearchDate' => $s],
        'GetRecivedSMS' => 'record',
        'GetNewRecivedSMS2' => ['User' => $s, 'Password' => $s],
        'GetNewRecivedSMS' => 'record',
        'GetJobs' => 'record',
        'GetJobs1' => 'record',
        'GetGetJobsWithStatusResult' => 'record',
        'StornoOpenJob' => 'record',
    ];
}

// The 19 request records, fields in wire order.
function TrovikRecords(): array
{
    $s = XS_STRING;
    $i = XS_INT;
    $d = XS_DATETIME;
    $b = XS_BASE64;
    $user = ['User' => $s, 'Password' => $s];
    $jobs = $user + ['StartDate' => $s, 'EndDate' => $s];
    return [
        'SendSimpleSMS2' => $user + ['Recipient' => $s, 'SMSText' => $s],
        'SendSimpleSMS3' => ['ID' => $s, 'USERNAME' => $s, 'PASSWORD' => $s, 'DESTADDR' => $s,
                             'SOURCEADDR' => $s, 'MESSAGE' => $s],
        'SendSimpleSMS4' => ['USER' => $s, 'PASS' => $s, 'VON' => $s, 'AN' => $s, 'TEXT' => $s],
        'SendText2' => $user + ['Caption' => $s, 'Sender' => $s, 'Recipient' => $s, 'SMSText' => $s,
                                'SmsTyp' => $s, 'SendDate' => $s],
        'SendSMS2' => $user + ['Caption' => $s, 'Sender' => $s, 'Recipient' => TNS_ARRAY, 'SMSText' => $s,
                               'SmsTyp' => $i, 'SendDate' => $d],
        'SendBinURL' => $user + ['Recipient' => $s, 'MsgType' => $i, 'binTyp' => $i, 'URL' => $s,
                                 'sendDate' => $d],
        'SendBinData' => $user + ['Recipient' => $s, 'strMsg' => $s, 'MsgType' => $i, 'binTyp' => $i,
                                  'Data' => $b, 'sendDate' => $d],
        'SendBinData2' => $user + ['Recipient' => $s, 'strMsg' => $s, 'MsgType' => $i, 'binTyp' => $i,
                                   'Data' => $s, 'sendDate' => $s],
        'SendUDH' => $user + ['Recipient' => $s, 'Sender' => $s, 'Data' => $s, 'sendDate' => $s],
        'WapPush' => $user + ['Recipient' => $s, 'Text' => $s, 'Url' => $s, 'sendDate' => $s],
        'SendMMS' => $user + ['Recipient' => $s, 'Sender' => $s, 'Data' => $s, 'SendDate' => $s],
        'QueryBalance' => $user,
        'RecivedSMS' => $user + ['strLastDate' => $s],
        'GetRecivedSMS' => $user + ['SearchDate' => $s],
        'GetNewRecivedSMS' => $user,
        'GetJobs' => $jobs,
        'GetJobs1' => $jobs + ['Trennzeichen' => $s, 'JobId' => $s],
        'GetGetJobsWithStatusResult' => $jobs + ['Trennzeichen' => $s, 'JobId' => $s],
        'StornoOpenJob' => $user + ['JobId' => $i],
    ];
}

function Xml(string $text): string
{
    return htmlspecialchars($text, ENT_XML1 | ENT_QUOTES, 'UTF-8');
}

function TrovikWsdl(string $ns, string $location): string
{
    $enc = 'http://schemas.xmlsoap.org/soap/encoding/';
    $ns_x = Xml($ns);
    $types = '';
    $messages = '';
    $port_ops = '';
    $binding_ops = '';
    foreach (TrovikRecords() as $record => $fields) {
        foreach ([$record => $fields, $record . 'Response' => [$record . 'Result' => XS_STRING]] as $name => $f) {
            $types .= "      <s:complexType name=\"$name\">\n        <s:sequence>\n";
            foreach ($f as $field => $type) {
                $nillable = $type === XS_DATETIME ? ' nillable="true"' : '';
                $types .= "          <s:element minOccurs=\"1\" maxOccurs=\"1\" name=\"$field\" type=\"$type\"$nillable/>\n";
            }
            $types .= "        </s:sequence>\n      </s:complexType>\n";
        }
    }
    foreach (TrovikOperations() as $op => $params) {
        $messages .= "  <wsdl:message name=\"{$op}SoapIn\">\n";
        if ($params === 'record') {
            $messages .= "    <wsdl:part name=\"parameters\" type=\"tns:$op\"/>\n";
            $out = "    <wsdl:part name=\"parameters\" type=\"tns:{$op}Response\"/>\n";
        } else {
            foreach ($params as $param => $type) {
                $messages .= "    <wsdl:part name=\"$param\" type=\"$type\"/>\n";
            }
            $out = "    <wsdl:part name=\"{$op}Result\" type=\"s:string\"/>\n";
        }
        $messages .= "  </wsdl:message>\n  <wsdl:message name=\"{$op}SoapOut\">\n$out  </wsdl:message>\n";
        $port_ops .= "    <wsdl:operation name=\"$op\">\n"
            . "      <wsdl:input message=\"tns:{$op}SoapIn\"/>\n"
            . "      <wsdl:output message=\"tns:{$op}SoapOut\"/>\n"
            . "    </wsdl:operation>\n";
        $body = "<soap:body use=\"encoded\" namespace=\"$ns_x\" encodingStyle=\"$enc\"/>";
        $binding_ops .= "    <wsdl:operation name=\"$op\">\n"
            . "      <soap:operation soapAction=\"$ns_x/$op\" style=\"rpc\"/>\n"
            . "      <wsdl:input>$body</wsdl:input>\n"
            . "      <wsdl:output>$body</wsdl:output>\n"
            . "    </wsdl:operation>\n";
    }
    $location_x = Xml($location);
    return <<<WSDL
<?xml version="1.0" encoding="utf-8"?>
<wsdl:definitions xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:s="http://www.w3.org/2001/XMLSchema"
    xmlns:soapenc="$enc"
    xmlns:tns="$ns_x"
    targetNamespace="$ns_x">
  <wsdl:types>
    <s:schema targetNamespace="$ns_x">
      <s:import namespace="$enc"/>
      <s:import namespace="http://schemas.xmlsoap.org/wsdl/"/>
      <s:complexType name="ArrayOfString">
        <s:complexContent>
          <s:restriction base="soapenc:Array">
            <s:attribute ref="soapenc:arrayType" wsdl:arrayType="s:string[]"/>
          </s:restriction>
        </s:complexContent>
      </s:complexType>
$types    </s:schema>
  </wsdl:types>
$messages  <wsdl:portType name="SendSoap">
$port_ops  </wsdl:portType>
  <wsdl:binding name="SendSoap" type="tns:SendSoap">
    <soap:binding transport="http://schemas.xmlsoap.org/soap/http" style="rpc"/>
$binding_ops  </wsdl:binding>
  <wsdl:service name="Send">
    <wsdl:port name="SendSoap" binding="tns:SendSoap">
      <soap:address location="$location_x"/>
    </wsdl:port>
  </wsdl:service>
</wsdl:definitions>

WSDL;
}

// One value as SoapServer handed it over: strings as JSON text, byte arrays as hex with their length,
// arrays with their count, records as their fields in the order SoapServer set them.
function Show($value, ?string $type): string
{
    if ($value === null) {
        return 'nil';
    }
    if ($type === XS_BASE64 && is_string($value)) {
        return 'bytes(' . strlen($value) . ')' . bin2hex($value);
    }
    if (is_string($value)) {
        return json_encode($value, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_THROW_ON_ERROR);
    }
    if (is_int($value)) {
        return "int($value)";
    }
    if (is_array($value)) {
        $items = array_map(fn($item) => Show($item, null), $value);
        return 'array(' . count($value) . ')[' . implode(',', $items) . ']';
    }
    if (is_object($value)) {
        return '{' . ShowFields(get_object_vars($value), null) . '}';
    }
    return gettype($value) . '(' . var_export($value, true) . ')';
}

function ShowFields(array $values, ?array $types): string
{
    $shown = [];
    foreach ($values as $name => $value) {
        $shown[] = $name . '=' . Show($value, $types[$name] ?? null);
    }
    return implode(' ', $shown);
}

function HasValue($value, string $wanted): bool
{
    if ($value === $wanted) {
        return true;
    }
    if (is_array($value) || is_object($value)) {
        foreach ((array)$value as $item) {
            if (HasValue($item, $wanted)) {
                return true;
            }
        }
    }
    return false;
}

// SoapServer calls one method per operation; every one of them lands here.
final class TrovikEcho
{
    public function __call(string $op, array $args)
    {
        $operations = TrovikOperations();
        if (!isset($operations[$op])) {
            throw new SoapFault('Client', "unknown operation $op");
        }
        if (HasValue($args, 'fault')) {
            throw new SoapFault('Server', TROVIK_FAULT_TEXT);
        }
        $action = $_SERVER['HTTP_SOAPACTION'] ?? '(none)';
        $params = $operations[$op];
        if ($params === 'record') {
            if (HasValue($args, 'norecord')) {
                return null;
            }
            $record = $args[0] ?? null;
            $shown = is_object($record) ? '{' . ShowFields(get_object_vars($record), TrovikRecords()[$op]) . '}'
                                        : Show($record, null);
            $text = "$action $op(" . count($args) . ") parameters=$shown";
            return [$op . 'Result' => $text];
        }
        $named = [];
        $i = 0;
        foreach ($params as $name => $type) {
            $named[$name] = $args[$i++] ?? null;
        }
        return "$action $op(" . count($args) . ') ' . ShowFields($named, $params);
    }
}

$ns = getenv('TROVIK_SERVICE_NAMESPACE');
if ($ns === false || $ns === '') {
    http_response_code(500);
    header('Content-Type: text/plain');
    echo "TROVIK_SERVICE_NAMESPACE is not set\n";
    return true;
}

$path = parse_url($_SERVER['REQUEST_URI'], PHP_URL_PATH);
if ($path !== '/send.asmx') {
    http_response_code(404);
    header('Content-Type: text/plain');
    echo "not found\n";
    return true;
}

$location = 'http://127.0.0.1:' . $_SERVER['SERVER_PORT'] . '/send.asmx';
$wsdl = TrovikWsdl($ns, $location);

if ($_SERVER['REQUEST_METHOD'] === 'GET') {
    header('Content-Type: text/xml; charset=utf-8');
    echo $wsdl;
    return true;
}

ini_set('soap.wsdl_cache_enabled', '0');
$server = new SoapServer('data://text/xml;base64,' . base64_encode($wsdl), [
    'soap_version' => SOAP_1_1,
    'cache_wsdl' => WSDL_CACHE_NONE,
    'encoding' => 'UTF-8',
]);
$server->setObject(new TrovikEcho());
$server->handle();
return true;
